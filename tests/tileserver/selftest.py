#!/usr/bin/env python3
"""Checks the test tile server itself: valid, deterministic tiles and each misbehaviour."""
import email.utils
import gzip
import http.client
import importlib.util
import json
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
# The server's own functions, for the bytes and tags it must send.
_spec = importlib.util.spec_from_file_location("tileserver", SCRIPT)
tileserver = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tileserver)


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
        cls.conn_log = os.path.join(cls.dir.name, "connections")
        cls.proc, cls.port = cls.start_server(cls.port_file, "--log", cls.log, "--conn-log", cls.conn_log)

    @classmethod
    def start_server(cls, port_file, *extra):
        proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--port-file", port_file, *extra])
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            return proc, int(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.dir.cleanup()

    def connection_events(self):
        with open(self.conn_log) as f:
            return [line.split(" ", 2) for line in f.read().splitlines()]

    def raw(self, path, seconds, port=None):
        """What arrives on a plain socket within the given time after the request."""
        s = socket.create_connection(("127.0.0.1", port or self.port), timeout=10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        got = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                block = s.recv(65536)
            except socket.timeout:
                break
            if not block:
                break
            got += block
        s.close()
        return got

    def setUp(self):
        self.connections = []

    def tearDown(self):
        for conn in self.connections:
            conn.close()

    def get(self, path, agent="selftest"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.connections.append(conn)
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

    def test_bodies_that_are_not_pngs(self):
        tile = self.get("/reference/5/1/2.png")[3].read()
        cases = {
            "/text/5/1/2.png": lambda b: b == b"This is not a tile.\n",
            "/jpeg/5/1/2.png": lambda b: b[:4] == b"\xff\xd8\xff\xe0" and b[-2:] == b"\xff\xd9",
            "/html-ws/5/1/2.png": lambda b: b.startswith(b"\r\n \t<!DOCTYPE html>"),
            "/html-bom/5/1/2.png": lambda b: b.startswith(b"\xef\xbb\xbf<!DOCTYPE html>"),
            "/tag/5/1/2.png": lambda b: b.startswith(b"<html>") and b"nginx" in b,
            "/gzip/5/1/2.png": lambda b: gzip.decompress(b) == tile,
        }
        for path, check in cases.items():
            status, length, _, resp = self.get(path)
            body = resp.read()
            self.assertEqual((status, int(length)), (200, len(body)), path)
            self.assertTrue(check(body), path)
            self.assertNotEqual(body[:8], b"\x89PNG\r\n\x1a\n", path)
        self.assertEqual(self.get("/gzip/5/1/2.png")[3].getheader("Content-Encoding"), "gzip")

    def test_zoom_size_grows_with_the_zoom_and_stays_a_valid_tile(self):
        n = 3000
        by_zoom = {}
        for z, x, y in [(3, 4, 2), (3, 5, 2), (3, 4, 3), (6, 35, 22), (6, 36, 22), (6, 35, 23)]:
            status, length, _, resp = self.get(f"/zoom-size/{n}/{z}/{x}/{y}.png")
            body = resp.read()
            self.assertEqual((status, int(length)), (200, len(body)))
            # A whole PNG whose pixels are the tile's, grown by a chunk the decoder skips.
            parts = dict(chunks(body))
            self.assertEqual(zlib.decompress(parts[b"IDAT"]),
                             zlib.decompress(dict(chunks(tileserver.make_tile(z, x, y)))[b"IDAT"]))
            self.assertTrue(0.8 * n * (z + 1) <= len(body) <= 1.2 * n * (z + 1), (z, x, y, len(body)))
            self.assertEqual(len(body), tileserver.zoom_sized_length(n, (z, x, y)))
            by_zoom.setdefault(z, set()).add(len(body))
        # The tiles of a zoom differ from one another.
        self.assertTrue(all(len(sizes) > 1 for sizes in by_zoom.values()), by_zoom)

    def test_endless_body_has_no_length_and_goes_on(self):
        status, length, _, resp = self.get("/endless/5/1/2.png")
        self.assertEqual((status, length), (200, None))
        got = resp.read(4 * 1024 * 1024)
        self.assertEqual(len(got), 4 * 1024 * 1024)
        self.assertEqual(got[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(got[8:].count(0), len(got) - 8)

    def test_drip_sends_one_byte_per_interval(self):
        # 200 ms a byte: about five bytes in a second, from the status line on or only in the body.
        got = self.raw("/drip/200/5/1/3.png", 1.0)
        self.assertTrue(b"HTTP/1.1 200".startswith(got) and 2 <= len(got) <= 8, got)
        got = self.raw("/drip-body/200/5/1/4.png", 1.0)
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), got)
        self.assertIn(b"Connection: close", head)
        self.assertTrue(b"\x89PNG\r\n\x1a\n".startswith(body) and 2 <= len(body) <= 8, body)

    def test_reset_answers_nothing(self):
        for attempt in range(2):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(b"GET /first/1/reset/5/1/7.png HTTP/1.1\r\nHost: x\r\n\r\n")
            if attempt == 0:
                with self.assertRaises(ConnectionResetError):
                    s.recv(100)
            else:
                # Limited to the first request: the retry gets the tile.
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            s.close()

    def test_silent_server_sends_nothing(self):
        self.assertEqual(self.raw("/silent/5/1/5.png", 1.0), b"")

    def test_redirect_loop_points_at_itself(self):
        status, _, location, _ = self.get("/loop/5/1/6.png")
        self.assertEqual((status, location), (302, "/loop/5/1/6.png"))

    def test_retry_answers_come_first_then_the_tile(self):
        tile = self.get("/reference/5/2/1.png")[3].read()
        status, _, _, resp = self.get("/retry-after/3/5/2/1.png")
        self.assertEqual((status, resp.getheader("Retry-After")), (429, "3"))
        resp.read()
        status, _, _, resp = self.get("/retry-after/3/5/2/1.png")
        self.assertEqual((status, resp.read()), (200, tile))

        status, _, _, resp = self.get("/retry-after-date/30/5/2/2.png")
        self.assertEqual(status, 429)
        when = email.utils.parsedate_to_datetime(resp.getheader("Retry-After")).timestamp()
        self.assertAlmostEqual(when, time.time() + 30, delta=3)
        resp.read()

        status, _, _, resp = self.get("/unavailable/0/5/2/3.png")
        self.assertEqual((status, resp.getheader("Retry-After")), (503, None))
        resp.read()
        self.assertEqual(self.get("/unavailable/0/5/2/3.png")[0], 200)

        outcomes = []
        for _ in range(4):
            status, _, _, resp = self.get("/first/3/unavailable/7/5/2/4.png")
            outcomes.append((status, resp.getheader("Retry-After")))
            resp.read()
        self.assertEqual(outcomes, [(503, "7")] * 3 + [(200, None)])

    def test_first_limits_any_fault_to_the_first_requests(self):
        tile = self.get("/reference/5/3/1.png")[3].read()
        for _ in range(2):
            _, _, _, resp = self.get("/first/2/cut/100/5/3/1.png")
            with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
                resp.read()
        self.assertEqual(self.get("/first/2/cut/100/5/3/1.png")[3].read(), tile)

    def test_except_spares_one_tile(self):
        self.assertEqual(self.get("/except/5/4/1/status/404/5/4/1.png")[0], 200)
        self.assertEqual(self.get("/except/5/4/1/status/404/5/4/2.png")[0], 404)

    def test_connections_are_kept_alive_and_logged(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for y in (1, 2, 3):
            conn.request("GET", f"/6/7/{y}.png")
            self.assertEqual(conn.getresponse().read(), self.get(f"/reference/6/7/{y}.png")[3].read())
        conn.close()
        time.sleep(0.2)
        events = self.connection_events()
        ports = {e[1] for e in events if e[0] == "REQUEST" and e[2].startswith("/6/7/")}
        self.assertEqual(len(ports), 1)
        port = ports.pop()
        self.assertEqual([e[0] for e in events if e[1] == port], ["CONNECT", "REQUEST", "REQUEST", "REQUEST", "CLOSE"])

    def test_connections_beyond_the_limit_are_refused(self):
        port_file = os.path.join(self.dir.name, "limited-port")
        conn_log = os.path.join(self.dir.name, "limited-connections")
        proc, port = self.start_server(port_file, "--max-connections", "2", "--conn-log", conn_log)
        try:
            first = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            second = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for conn in (first, second):
                conn.request("GET", "/1/0/0.png")
                conn.getresponse().read()
            # The reset may come as soon as the connect, or at the first read.
            with self.assertRaises((ConnectionResetError, BrokenPipeError)):
                third = socket.create_connection(("127.0.0.1", port), timeout=10)
                try:
                    third.sendall(b"GET /1/0/1.png HTTP/1.1\r\nHost: x\r\n\r\n")
                    if not third.recv(100):
                        raise ConnectionResetError("closed")
                finally:
                    third.close()
            second.close()
            time.sleep(0.3)
            # With one of the two closed, a new connection is taken again.
            fourth = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            fourth.request("GET", "/1/0/1.png")
            self.assertEqual(fourth.getresponse().status, 200)
            first.close()
            fourth.close()
            time.sleep(0.2)
            with open(conn_log) as f:
                kinds = [line.split(" ")[0] for line in f.read().splitlines()]
            self.assertEqual(kinds.count("REFUSED"), 1)
            self.assertEqual(kinds.count("CONNECT"), 3)
        finally:
            proc.terminate()
            proc.wait()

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
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            try:
                conn.request("GET", f"/faulty/50/3/2/1/{i}.png")
                resp = conn.getresponse()
                return resp.status, len(resp.read())
            except (OSError, http.client.HTTPException) as e:
                return type(e).__name__
            finally:
                conn.close()
        first = [outcome(i) for i in range(12)]
        self.assertEqual(first, [outcome(i) for i in range(12)])
        self.assertTrue(any(o != first[0] for o in first))

    def test_log_has_path_agent_and_cookie(self):
        self.get("/4/3/2.png", agent="My Session")[3].read()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/4/3/3.png", headers={"User-Agent": "a", "Cookie": "k=v", "X-Api-Key": "s"})
        conn.getresponse().read()
        conn.close()
        with open(self.log) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        entries = {fields[0]: fields for fields in lines}
        self.assertEqual(entries["/4/3/2.png"][1:3], ["My Session", ""])
        path, agent, cookie, headers = entries["/4/3/3.png"]
        self.assertEqual((agent, cookie), ("a", "k=v"))
        self.assertEqual(json.loads(headers)["X-Api-Key"], "s")

    def test_validators_answer_304_to_the_version_the_client_has(self):
        def ask(path, **headers):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            answer = (resp.status, resp.getheader("ETag"), resp.getheader("Last-Modified"), resp.read())
            conn.close()
            return answer

        status, tag, modified, body = ask("/validators/5/1/2.png")
        self.assertEqual((status, body), (200, tileserver.make_tile(5, 1, 2)))
        self.assertEqual(tag, tileserver.etag_of(body))
        self.assertEqual(modified, "Thu, 01 Jan 2026 00:00:00 GMT")
        # The second version of a changed tile is another valid PNG with its own tag.
        changed = next(t for t in range(50) if tileserver.changed_tile(50, "s", (5, 1, t)))
        status, new_tag, new_modified, new_body = ask(f"/validators/changed/50/s/5/1/{changed}.png", **{
            "If-None-Match": tileserver.etag_of(tileserver.make_tile(5, 1, changed))})
        self.assertEqual(status, 200)
        self.assertEqual(new_body, tileserver.second_version(tileserver.make_tile(5, 1, changed)))
        self.assertEqual((new_tag, new_modified), (tileserver.etag_of(new_body), "Fri, 12 Jun 2026 00:00:00 GMT"))
        cases = [({"If-None-Match": tag}, 304), ({"If-None-Match": "W/" + tag}, 304), ({"If-None-Match": '"x", ' + tag}, 304),
                 ({"If-None-Match": "*"}, 304), ({"If-None-Match": '"other"'}, 200),
                 ({"If-Modified-Since": modified}, 304), ({"If-Modified-Since": "Wed, 31 Dec 2025 23:59:59 GMT"}, 200),
                 # If-None-Match decides when both are there.
                 ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200), ({}, 200)]
        for headers, expected in cases:
            status, answered_tag, _, body = ask("/validators/5/1/2.png", **headers)
            self.assertEqual(status, expected, headers)
            self.assertEqual(answered_tag, tag, headers)
            self.assertEqual(body, b"" if expected == 304 else tileserver.make_tile(5, 1, 2), headers)
        # Last-Modified alone: no tag, If-Modified-Since still works.
        status, tag, modified, _ = ask("/last-modified/5/1/2.png")
        self.assertEqual((status, tag), (200, None))
        self.assertEqual(ask("/last-modified/5/1/2.png", **{"If-Modified-Since": modified})[0], 304)

    def test_cookie_segment_sets_a_cookie_on_a_whole_tile(self):
        status, _, _, resp = self.get("/cookie/4/3/2.png")
        self.assertEqual(status, 200)
        self.assertEqual(resp.getheader("Set-Cookie"), "vexlor-test=1; Path=/")
        self.assertEqual(resp.read(), self.get("/4/3/2.png")[3].read())


if __name__ == "__main__":
    unittest.main()
