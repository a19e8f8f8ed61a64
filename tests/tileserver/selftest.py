#!/usr/bin/env python3
"""Checks the test tile server itself: valid, deterministic tiles and each misbehaviour."""
import http.client
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "tileserver.py")


def chunks(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos = 8
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        kind = png[pos + 4:pos + 8]
        data = png[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", png[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + data) & 0xFFFFFFFF, kind
        yield kind, data
        pos += 12 + length


class TileServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.port_file = os.path.join(cls.dir.name, "port")
        cls.log = os.path.join(cls.dir.name, "log")
        cls.proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--port-file", cls.port_file,
                                     "--log", cls.log])
        for _ in range(200):
            if os.path.exists(cls.port_file):
                break
            time.sleep(0.05)
        with open(cls.port_file) as f:
            cls.port = int(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.dir.cleanup()

    def get(self, path, agent="selftest"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", path, headers={"User-Agent": agent})
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Length"), resp.getheader("Location"), resp

    def test_tile_is_a_256_palette_png_that_depends_on_its_numbers(self):
        _, _, _, resp = self.get("/6/35/22.png")
        png = resp.read()
        parts = dict(chunks(png))
        width, height, depth, colour = struct.unpack(">IIBB", parts[b"IHDR"][:10])
        self.assertEqual((width, height, depth, colour), (256, 256, 8, 3))
        self.assertEqual(len(zlib.decompress(parts[b"IDAT"])), 257 * 256)
        self.assertEqual(png, self.get("/reference/6/35/22.png")[3].read())
        self.assertNotEqual(png, self.get("/6/35/23.png")[3].read())

    def test_misbehaviours(self):
        status, _, _, resp = self.get("/html/1/0/0.png")
        self.assertEqual((status, resp.read()[:2]), (200, b"<!"))
        status, _, _, resp = self.get("/status/404/1/0/0.png")
        body = resp.read()
        self.assertEqual(status, 404)
        self.assertNotEqual(body[:2], b"<!")
        status, length, _, resp = self.get("/empty/1/0/0.png")
        self.assertEqual((status, length, resp.read()), (200, "0", b""))
        status, _, location, _ = self.get("/redirect/html/1/0/0.png")
        self.assertEqual((status, location), (302, "/html/1/0/0.png"))

    def test_cut_announces_the_whole_body_and_resets(self):
        status, length, _, resp = self.get("/cut/100/1/0/0.png")
        self.assertEqual(status, 200)
        self.assertGreater(int(length), 100)
        got = b""
        with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
            while True:
                block = resp.read1(65536)
                if not block:
                    raise http.client.IncompleteRead(got)
                got += block
        self.assertLessEqual(len(got), 100)

    def test_faulty_mode_is_deterministic(self):
        def outcome(i):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
                conn.request("GET", f"/faulty/50/3/2/1/{i}.png")
                resp = conn.getresponse()
                return resp.status, len(resp.read())
            except (OSError, http.client.HTTPException) as e:
                return type(e).__name__
        first = [outcome(i) for i in range(12)]
        self.assertEqual(first, [outcome(i) for i in range(12)])
        self.assertTrue(any(o != first[0] for o in first))

    def test_log_has_path_agent_and_cookie(self):
        self.get("/4/3/2.png", agent="My Session")[3].read()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/4/3/3.png", headers={"User-Agent": "a", "Cookie": "k=v"})
        conn.getresponse().read()
        with open(self.log) as f:
            log = f.read()
        self.assertIn("/4/3/2.png\tMy Session\t\n", log)
        self.assertIn("/4/3/3.png\ta\tk=v\n", log)

    def test_cookie_segment_sets_a_cookie_on_a_whole_tile(self):
        status, _, _, resp = self.get("/cookie/4/3/2.png")
        self.assertEqual(status, 200)
        self.assertEqual(resp.getheader("Set-Cookie"), "vexlor-test=1; Path=/")
        self.assertEqual(resp.read(), self.get("/4/3/2.png")[3].read())


if __name__ == "__main__":
    unittest.main()
