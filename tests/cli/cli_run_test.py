#!/usr/bin/env python3
"""vexlor-cli run as a user runs it, against the test tile server on 127.0.0.1.

    cli_run_test.py --cli PATH [--wine RUNNER] [--fixture PORTFILE LOG CONNLOG] [Case ...]

--cli names the program; with --wine it is a Windows program started through RUNNER
(cmake/wine-run.sh), and its paths are given as Z:\\... paths. --fixture uses the server of
the CTest fixture "tileserver" (its port file, request log and connection log) instead of
starting one per case; the cases then look only at the log lines written after they began.
Every case ends by itself: the server's misbehaviour and the program's time-outs are short.

What a stored tile must be is known without the program: the server's own make_tile gives
the bytes of every tile, and its mix_fault says which tiles of a fault mix fail for good.
"""

import argparse
import base64
import fcntl
import gzip
import json
import math
import os
import re
import shutil
import signal
import stat
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tileserver"))
sys.path.insert(0, HERE)
import tileserver  # noqa: E402  (the server's own tile bytes and fault plans)
from run_cases import run_cases  # noqa: E402

OPTIONS = None  # the parsed command line, set in main()
# How long one program run may take before a case fails: generous, never a speed goal.
RUN_LIMIT = 300


def read_lines(path, start):
    try:
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read()
    except OSError:
        return []
    # A line still being written is left for later.
    return [line.decode("utf-8", "replace") for line in data.split(b"\n")[:-1]]


def read_to_end(fd):
    """What fd gives until its end; a pseudo-terminal whose other side has closed ends with
    an OSError rather than an empty read."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


class Server:
    """A tile server of one case: a fresh one, or the fixture's with its logs from now on.

    Every URL of a case begins with a segment of its own that changes nothing ("mix/0/<token>/",
    a fault mix of 0 %), so that its requests and connections can be told from those of other
    tests that share the fixture's server."""

    def __init__(self, *extra):
        self.proc = None
        self.prefix = f"mix/0/{uuid.uuid4().hex[:12]}/"
        self.dir = tempfile.mkdtemp(prefix="vexlor-cli-server-")
        if OPTIONS.fixture and not extra:
            port_file, self.log, self.conn_log = OPTIONS.fixture
            with open(port_file, encoding="ascii") as f:
                self.port = int(f.read().strip())
        else:
            port_file = os.path.join(self.dir, "port")
            self.log = os.path.join(self.dir, "log")
            self.conn_log = os.path.join(self.dir, "connections")
            self.proc = subprocess.Popen(
                [sys.executable, tileserver.__file__, "--port", "0", "--port-file", port_file, "--log", self.log,
                 "--conn-log", self.conn_log, "--idle-exit", "600", *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 15
            while not os.path.exists(port_file):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the tile server did not start")
                time.sleep(0.02)
            with open(port_file, encoding="ascii") as f:
                self.port = int(f.read().strip())
        self.log_start = file_size(self.log)
        self.conn_start = file_size(self.conn_log)

    def close(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, segments=""):
        return f"http://127.0.0.1:{self.port}/{self.prefix}{segments}"

    def own(self, path):
        """The path without the case's own segment, or None for another test's request."""
        mine = "/" + self.prefix
        return "/" + path[len(mine):] if path.startswith(mine) else None

    def log_entries(self, with_headers=False):
        entries = []
        for line in read_lines(self.log, self.log_start):
            fields = line.split("\t")
            path = self.own(fields[0])
            if path is None:
                continue
            agent = fields[1] if len(fields) > 1 else ""
            if with_headers:
                entries.append((path, json.loads(fields[3]) if len(fields) > 3 else {}))
            else:
                entries.append((path, agent))
        return entries

    def request_headers(self):
        """[(path, {header: value})] of the case's requests, in order."""
        return self.log_entries(with_headers=True)

    def requests(self):
        """The case's request paths logged since this object was made, in order."""
        return [path for path, _ in self.log_entries()]

    def agents(self):
        return [agent for _, agent in self.log_entries()]

    def connections(self):
        """(connections, most open at once, refused) as the server saw them: the connections
        that carried requests of this case."""
        events = []
        for line in read_lines(self.conn_log, self.conn_start):
            parts = line.split(" ", 2)
            events.append((parts[0], parts[1], parts[2] if len(parts) > 2 else ""))
        mine = {port for kind, port, path in events if kind == "REQUEST" and self.own(path) is not None}
        refused = sum(1 for kind, _, _ in events if kind == "REFUSED")
        open_now = most = 0
        for kind, port, _ in events:
            if port not in mine:
                continue
            if kind == "CONNECT":
                open_now += 1
                most = max(most, open_now)
            elif kind == "CLOSE":
                open_now -= 1
        return len(mine), most, refused


class Run:
    """One finished run of the program: exit code, output, and the time it took."""

    def __init__(self, code, out, err, seconds):
        self.code, self.out, self.err, self.seconds = code, out, err, seconds

    def json_lines(self):
        return [json.loads(line) for line in self.out.splitlines() if line.strip()]

    def summary(self):
        lines = [j for j in self.json_lines() if j.get("type") == "summary"]
        assert len(lines) == 1, self.out
        return lines[0]

    def tiles(self):
        return [j for j in self.json_lines() if j.get("type") == "tile"]


def cli_path(path):
    """A path as the program takes it: native, or Z:\\... under wine."""
    if OPTIONS.wine:
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    return path


def command(args, isolated=False):
    if OPTIONS.wine:
        return [OPTIONS.wine, OPTIONS.cli] + args
    # A run that names a public host gets a network of its own: nothing leaves.
    return (["unshare", "-n"] if isolated else []) + [OPTIONS.cli] + args


def start_cli(args, workdir, env=None, preexec=None, name="", isolated=False):
    """Starts the program with its output going to files (never a pipe: see WINE-TESTING)."""
    out = open(os.path.join(workdir, name + "stdout"), "wb")
    err = open(os.path.join(workdir, name + "stderr"), "wb")
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.Popen(command(args, isolated), stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=full_env,
                            preexec_fn=preexec)
    proc.name = name
    proc.files = (out, err)
    proc.started = time.monotonic()
    proc.workdir = workdir
    return proc


def finish_cli(proc, limit=RUN_LIMIT):
    try:
        code = proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"the program did not end within {limit} s")
    seconds = time.monotonic() - proc.started
    for f in proc.files:
        f.close()
    with open(os.path.join(proc.workdir, proc.name + "stdout"), "rb") as f:
        out = f.read().decode("utf-8", "replace")
    with open(os.path.join(proc.workdir, proc.name + "stderr"), "rb") as f:
        err = f.read().decode("utf-8", "replace")
    return Run(code, out, err, seconds)


def run_cli_with(program, args, workdir, limit=RUN_LIMIT):
    """A run of another program than --cli (its command as a list), output to files."""
    out, err = (open(os.path.join(workdir, n), "wb") for n in ("with-stdout", "with-stderr"))
    started = time.monotonic()
    proc = subprocess.Popen(program + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    proc.name, proc.files, proc.started, proc.workdir = "with-", (out, err), started, workdir
    return finish_cli(proc, limit)


def run_cli(args, workdir, env=None, limit=RUN_LIMIT, preexec=None, isolated=False):
    return finish_cli(start_cli(args, workdir, env, preexec, isolated=isolated), limit)


INDEX_FOLDER = ".vexlor-cli-index"
TREE_METADATA = "metadata.json"


def tree(root):
    """{"z/x/y": bytes} of every file below root but the tree's index (the Refresh tests
    read it); other names as they are. Safe to call while a run writes into root."""
    found = {}
    for base, folders, names in os.walk(root):
        if base == root and INDEX_FOLDER in folders:
            folders.remove(INDEX_FOLDER)
        for name in names:
            if base == root and name == TREE_METADATA:
                continue  # what the tree says of itself (ArchiveMetadata reads it)
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            key = rel[:-4] if rel.endswith(".png") else rel
            try:
                with open(path, "rb") as f:
                    found[key] = f.read()
            except FileNotFoundError:
                pass  # a temporary file renamed while a run goes on
    return found


def key(z, x, y):
    return f"{z}/{x}/{y}"


def mercator_tiles_of_bbox(west, south, east, north, zoom):
    """The tiles a box covers, by testing every tile's edges (an independent reference)."""
    import math
    n = 2 ** zoom

    def lat(row):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / n))))

    def overlaps(lo, hi, a, b):
        return a < hi and b > lo
    tiles = set()
    for x in range(n):
        lo, hi = -180 + 360 * x / n, -180 + 360 * (x + 1) / n
        if west <= east:
            column = overlaps(lo, hi, west, east)
        else:
            column = overlaps(lo, hi, west, 180) or overlaps(lo, hi, -180, east)
        if column:
            for y in range(n):
                if overlaps(lat(y + 1), lat(y), south, north):
                    tiles.add(key(zoom, x, y))
    return tiles


def segment_enters_open_box(a, b, x0, x1, y0, y1):
    """Whether segment a-b runs for some length inside the open box (Liang-Barsky, strict)."""
    lo, hi = 0.0, 1.0
    for start, delta, low, high in ((a[0], b[0] - a[0], x0, x1), (a[1], b[1] - a[1], y0, y1)):
        if delta == 0:
            if not low < start < high:
                return False
            continue
        t0, t1 = sorted(((low - start) / delta, (high - start) / delta))
        lo, hi = max(lo, t0), min(hi, t1)
    return lo < hi


def inside_even_odd(rings, x, y):
    inside = False
    for ring in rings:
        for (ax, ay), (bx, by) in zip(ring, ring[1:]):
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
    return inside


def polygon_tiles(polygons, zoom, only_columns=None):
    """{"z/x/y"} of the tiles whose square meets a polygon's inside, each tile looked at on its
    own (an independent reference): an edge runs through its open square, or, with none,
    the square's middle lies inside by the even-odd rule. polygons: lists of closed rings of
    (lon, lat). Row edges from the Mercator inverse, columns linear in longitude. With
    only_columns, the tiles of those columns only."""
    import math
    n = 2 ** zoom

    def lat(row):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / n))))

    def row_of(latitude):
        latitude = max(min(latitude, 85.0511), -85.0511)
        r = math.radians(latitude)
        return int((1 - math.asinh(math.tan(r)) / math.pi) / 2 * n)
    tiles = set()
    for rings in polygons:
        lons = [p[0] for ring in rings for p in ring]
        lats = [p[1] for ring in rings for p in ring]
        columns = range(max(0, int((min(lons) + 180) / 360 * n) - 1), min(n, int((max(lons) + 180) / 360 * n) + 2))
        rows = range(max(0, row_of(max(lats)) - 1), min(n, row_of(min(lats)) + 2))
        for x in columns:
            if only_columns is not None and x not in only_columns:
                continue
            x0, x1 = -180 + 360 * x / n, -180 + 360 * (x + 1) / n
            for y in rows:
                y0, y1 = lat(y + 1), lat(y)
                if any(segment_enters_open_box(a, b, x0, x1, y0, y1)
                       for ring in rings for a, b in zip(ring, ring[1:])) or \
                        inside_even_odd(rings, (x0 + x1) / 2, (y0 + y1) / 2):
                    tiles.add(key(zoom, x, y))
    return tiles


def dry_run_counts(text):
    """{zoom: tiles} and the total of a --dry-run's output."""
    counts, total = {}, None
    for line in text.splitlines():
        if line.startswith("zoom "):
            zoom, rest = line[5:].split(":", 1)
            counts[int(zoom)] = int(rest.split()[0])
        elif line.startswith("total: "):
            total = int(line.split()[1])
    return counts, total


def mbtiles_tiles(path):
    """{"z/x/y": blob} of an MBTiles file, read by SQLite itself; rows flipped back from TMS."""
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall()
    finally:
        con.close()
    return {key(z, x, 2 ** z - 1 - row): bytes(data) for z, x, row, data in rows}


def bbox_tiles(box, zooms):
    tiles = set()
    for zoom in zooms:
        tiles |= mercator_tiles_of_bbox(*box, zoom)
    return tiles


class Case(unittest.TestCase):
    server_args = ()

    def setUp(self):
        self.server = Server(*self.server_args)
        self.work = tempfile.mkdtemp(prefix="vexlor-cli-test-")
        self.out = os.path.join(self.work, "tiles")
        # Unique paths per run, so that the fixture's per-path counts start afresh.
        self.token = uuid.uuid4().hex[:8]
        self.addTypeEqualityFunc(dict, self.assert_dicts_equal_briefly)

    def assert_dicts_equal_briefly(self, first, second, msg=None):
        """assertEqual of two dicts, naming the first keys that differ: unittest's own
        message for dicts of thousands of tiles is an ndiff that takes minutes to make."""
        if first == second:
            return
        only_first = sorted(first.keys() - second.keys(), key=repr)
        only_second = sorted(second.keys() - first.keys(), key=repr)
        differ = sorted((k for k in first.keys() & second.keys() if first[k] != second[k]), key=repr)
        parts = [f"{len(keys)} {what}: " + ", ".join(repr(k) for k in keys[:5]) + (" ..." if len(keys) > 5 else "")
                 for what, keys in (("only in the first", only_first), ("only in the second", only_second),
                                    ("with other values", differ)) if keys]
        self.fail(self._formatMessage(msg, "dicts differ: " + "; ".join(parts)))

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def run_cli(self, *args, env=None, limit=RUN_LIMIT, preexec=None, isolated=False):
        return run_cli(list(args), self.work, env, limit, preexec, isolated)

    def requests_of(self, path):
        """How often the server was asked for a path of this case (without its own segment)."""
        return sum(1 for p in self.server.requests() if p == path)

    def interrupt_after_requests(self, proc, count):
        """Waits for the running program's first request, then for count requests, and
        interrupts it: (seconds to the first request, [peak resident kB] natively, the run)."""
        started = time.monotonic()
        while len(self.server.requests()) < 1 and time.monotonic() - started < 30:
            time.sleep(0.01)
        first = time.monotonic() - started
        peak = []
        while len(self.server.requests()) < count and time.monotonic() - started < 120:
            time.sleep(0.2)
            if not OPTIONS.wine:
                with open(f"/proc/{proc.pid}/status", encoding="ascii") as f:
                    peak = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")]
        proc.send_signal(signal.SIGINT)
        return first, peak, finish_cli(proc, 30)

    def interrupt_in_transfers(self, proc, count):
        """Once the server has seen count requests, and half a second more, interrupts the
        running program: inside its transfers when the tiles trickle in. The finished run."""
        deadline = time.monotonic() + 60
        while len(self.server.requests()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        return finish_cli(proc, 30)

    def native_only(self):
        if OPTIONS.wine:
            self.skipTest("a POSIX feature of the Linux program")

    def assert_valid_tiles(self, found, expected_keys):
        self.assertEqual(sorted(found), sorted(expected_keys))
        for k in expected_keys:
            z, x, y = (int(v) for v in k.split("/"))
            self.assertEqual(found[k], tileserver.make_tile(z, x, y), k)


class UsageErrors(Case):
    def test_bad_input_gets_one_line_exit_2_and_sends_nothing(self):
        url, out = self.server.url(), cli_path(self.out)
        cases = [
            ["--center", "85.06,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out],
            ["--center", "nan,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out],
            ["--center", "47,inf", "--radius", "5", "--zoom", "10", "--url", url, "--out", out],
            ["--center", "47,19", "--radius", "0", "--zoom", "10", "--url", url, "--out", out],
            ["--center", "47,19", "--radius", "-2", "--zoom", "10", "--url", url, "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "23", "--url", url, "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "16-10", "--url", url, "--out", out],
            ["--bbox", "1,2,3", "--zoom", "5", "--url", url, "--out", out],
            ["--bbox", "1,2,x,4", "--zoom", "5", "--url", url, "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url],
            # The server URL is read whole: each of these is refused before anything is sent.
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url + "#top", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url + "a b/", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url + "a\r\nX: 1/", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", "http://127.0.0.1:99999/", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10",
             "--url", f"http://::ffff:127.0.0.1:{self.server.port}/", "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10",
             "--url", url.replace("http://", "http://me:secret@"), "--out", out],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out,
             "--user-agent", "me/1\r\nX-Injected: 1"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out, "--zoom", "11"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out, "--max-rate", "1e-9"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out, "--timeout", "1e-9"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out, "--max-wait", "86401"],
            # What --out names and what --format says must agree.
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out + ".mbtiles",
             "--format", "folder"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out, "--format", "tar"],
            # A format vexlor-cli does not write is not made a folder of that name.
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out + ".zip"],
            ["--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out + ".GPKG"],
        ]
        for args in cases:
            run = self.run_cli(*args)
            self.assertEqual(run.code, 2, args)
            lines = run.err.strip().splitlines()
            self.assertEqual(len(lines), 1, (args, run.err))
            self.assertTrue(lines[0].startswith("vexlor-cli: "), lines)
            self.assertEqual(run.out, "", args)
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(self.out))
        self.assertFalse(os.path.exists(self.out + ".mbtiles"))
        self.assertFalse(os.path.exists(self.out + ".zip"))
        run = self.run_cli("--center", "47,19", "--radius", "5", "--zoom", "10", "--url", url, "--out", out + ".zip")
        self.assertIn("writes no zip files; give a folder, FILE.mbtiles or FILE.pmtiles", run.err)
        # Said so, it is a folder of that name.
        run = self.run_cli("--center", "47,19", "--radius", "1", "--zoom", "3", "--url", url, "--out", out + ".zip",
                           "--format", "folder")
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.isdir(self.out + ".zip"))

    def test_dry_run_counts_and_sends_nothing(self):
        run = self.run_cli("--center", "47.5,19.05", "--radius", "100", "--zoom", "10-12", "--dry-run",
                           "--url", self.server.url(), "--out", cli_path(self.out))
        self.assertEqual(run.code, 0, run.err)
        counts, total = dry_run_counts(run.out)
        # Zoom 10 is the dialog's worked example: 42 tiles, columns 564 to 569,
        # rows 355 to 361, 0.63 MB; its first tile is the window's corner.
        self.assertEqual(counts[10], 42)
        self.assertIn(f"zoom 10: 42 tiles, x 564-569, y 355-361, 630 kB, first {self.server.url()}10/564/355.png\n",
                      run.out)
        self.assertEqual(sorted(counts), [10, 11, 12])
        self.assertEqual(total, sum(counts.values()))
        self.assertIn(f"total: {total} tiles, {total * 0.015:.2f} MB guessed at 15 kB a tile\n", run.out)
        # The same as JSON lines, and nothing else on stdout.
        run = self.run_cli("--center", "47.5,19.05", "--radius", "100", "--zoom", "10-12", "--dry-run", "--json",
                           "--url", self.server.url(), "--out", cli_path(self.out))
        self.assertEqual(run.code, 0, run.err)
        lines = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual(lines[0], {"type": "zoom", "zoom": 10, "tiles": 42, "x": [564, 569], "y": [355, 361],
                                    "bytes_estimate": 630000, "estimate": "guessed",
                                    "card_bytes_estimate": 42 * 32768,
                                    "first_url": self.server.url() + "10/564/355.png"})
        self.assertEqual([line["zoom"] for line in lines[:3]], [10, 11, 12])
        area = lines[3].pop("area")
        # A guessed 15 kB tile takes one whole cluster of the default 32 KiB.
        self.assertEqual(lines[3], {"type": "total", "tiles": total, "bytes_estimate": total * 15000,
                                    "estimate": "guessed", "card_bytes_estimate": total * 32768, "cluster": 32768})
        self.assertEqual(area["center"], [47.5, 19.05])
        self.assertTrue(area["south"] < 47.5 < area["north"] and area["west"] < 19.05 < area["east"], area)
        self.assertEqual(len(lines), 4)
        # Where the area lies, before any tile: a latitude and longitude given
        # the wrong way round put it elsewhere, plainly.
        for args, centre, corners in [
            (["--center", "47.5,19.05", "--radius", "20"], "centre 47.5000 N 19.0500 E, radius 20 km", None),
            (["--center", "19.05,47.5", "--radius", "20"], "centre 19.0500 N 47.5000 E, radius 20 km", None),
            (["--bbox", "-122.5,37.7,-122.3,37.8"], "centre 37.7500 N 122.4000 W",
             "from 37.7000 N 122.5000 W (south-west) to 37.8000 N 122.3000 W (north-east)"),
            (["--bbox", "170,-20,-170,-10"], "centre 15.0000 S 180.0000 E",
             "from 20.0000 S 170.0000 E (south-west) to 10.0000 S 170.0000 W (north-east)"),
        ]:
            run = self.run_cli(*args, "--zoom", "10", "--dry-run")
            self.assertEqual(run.code, 0, run.err)
            first, second = run.out.splitlines()[:2]
            self.assertEqual(first, "area: " + centre)
            self.assertTrue(second.startswith("      from "), second)
            if corners:
                self.assertEqual(second.strip(), corners)
        # Units that suit the size: the whole world at zoom 18 is terabytes.
        run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "18", "--dry-run")
        self.assertRegex(run.out, r"total: \d+ tiles, \d+\.\d\d TB guessed at 15 kB a tile\n")
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(self.out))


class Areas(Case):
    def test_zoom_range_fills_every_zoom(self):
        area = ["--center", "47.5,19.05", "--radius", "60", "--zoom", "8-11"]
        counts, total = dry_run_counts(self.run_cli(*area, "--dry-run").out)
        run = self.run_cli(*area, "--url", self.server.url(), "--out", cli_path(self.out), "--json")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        for zoom, count in counts.items():
            self.assertEqual(len([k for k in found if k.startswith(f"{zoom}/")]), count, zoom)
        self.assert_valid_tiles(found, list(found))
        self.assertEqual(len(found), total)
        s = run.summary()
        self.assertEqual((s["tiles"], s["stored"], s["failed"], s["not_done"]), (total, total, 0, 0))
        # Each tile once.
        requests = self.server.requests()
        self.assertEqual(len(requests), total)
        self.assertEqual(len(set(requests)), total)

    def test_bbox_across_the_antimeridian(self):
        box = (170.0, -10.0, -170.0, 10.0)
        run = self.run_cli("--bbox", ",".join(str(v) for v in box), "--zoom", "3-5", "--url", self.server.url(),
                           "--out", cli_path(self.out), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        expected = set()
        for zoom in range(3, 6):
            expected |= mercator_tiles_of_bbox(*box, zoom)
        found = tree(self.out)
        self.assert_valid_tiles(found, sorted(expected))
        # Columns on both sides of the antimeridian, filed under their own numbers.
        self.assertIn(key(3, 7, 3), found)
        self.assertIn(key(3, 0, 3), found)


class Templates(Case):
    def test_subdomains_and_tms_rows(self):
        # {s} lands in the query, which the server ignores but logs.
        template = self.server.url() + "{z}/{x}/{-y}.png?s={s}"
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "3", "--url", template, "--subdomains", "abc",
                           "--out", cli_path(self.out), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        self.assertEqual(len(found), 4)
        requests = self.server.requests()
        self.assertEqual(len(requests), 4)
        for path in requests:
            tile, query = path.split("?")
            z, x, flipped = (int(v) for v in tile.strip("/")[:-4].split("/"))
            y = 2 ** z - 1 - flipped
            self.assertEqual(query, "s=" + "abc"[(x + y) % 3], path)
            # The file of row y holds what the server serves for TMS row 2^z - 1 - y.
            self.assertEqual(found[key(z, x, y)], tileserver.make_tile(z, x, flipped), path)


class KeepAlive(Case):
    server_args = ("--max-connections", "2")

    def test_two_connections_carry_every_tile_once(self):
        run = self.run_cli("--center", "47.5,19.05", "--radius", "40", "--zoom", "9-12", "--url", self.server.url(),
                           "--out", cli_path(self.out), "--quiet", "--user-agent", "tester/7")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        self.assert_valid_tiles(found, list(found))
        requests = self.server.requests()
        self.assertEqual(sorted(requests), sorted("/" + k + ".png" for k in found))
        self.assertEqual(set(self.server.agents()), {"tester/7"})
        accepted, most, refused = self.server.connections()
        self.assertEqual((accepted, most, refused), (2, 2, 0))

    def test_one_connection(self):
        run = self.run_cli("--center", "47.5,19.05", "--radius", "40", "--zoom", "10", "--url", self.server.url(),
                           "--out", cli_path(self.out), "--quiet", "--connections", "1")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.server.connections(), (1, 1, 0))
        self.assertTrue(all(a.startswith("vexlor-cli/") for a in self.server.agents()))


class MaxRate(Case):
    def test_requests_per_second_are_capped(self):
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "5", "--url", self.server.url(), "--out",
                           cli_path(self.out), "--quiet", "--connections", "4", "--max-rate", "10")
        self.assertEqual(run.code, 0, run.err)
        n = len(self.server.requests())
        self.assertEqual(n, 16)
        # 16 turns a tenth of a second apart: the last cannot come before 1.5 s.
        self.assertGreaterEqual(run.seconds, 1.5)


class FaultMix(Case):
    """2 % of 2,000 tiles misbehave; what can be retried ends stored, the rest is reported."""

    def test_tree_is_exactly_the_valid_tiles(self):
        pct, seed = 2, "mix-" + self.token
        box = ["--bbox", "-30,-25,33,35", "--zoom", "8"]
        counts, total = dry_run_counts(self.run_cli(*box, "--dry-run").out)
        self.assertGreaterEqual(total, 2000)
        self.assertLessEqual(total, 2300)
        run = self.run_cli(*box, "--url", self.server.url(f"mix/{pct}/{seed}/"), "--out", cli_path(self.out),
                           "--json", "--timeout", "2", "--retry-wait", "0.2", "--retries", "3")
        found = tree(self.out)
        tiles = run.tiles()
        self.assertEqual(len(tiles), total)
        permanent, transient, ending, resets = {}, 0, 0, 0
        for t in tiles:
            fault = tileserver.mix_fault(pct, seed, [str(t["z"]), str(t["x"]), f"{t['y']}.png"])
            if fault is not None and fault in tileserver.MIX_PERMANENT:
                permanent[t["tile"]] = fault
            elif fault is not None:
                transient += 1
                # These end their connection (a reset, or a drip the program gives up on).
                ending += fault in ("cut", "reset", "drip")
                resets += fault == "reset"
        self.assertGreater(len(permanent), 5)
        self.assertGreater(transient, 5)
        expected = [t["tile"] for t in tiles if t["tile"] not in permanent]
        self.assert_valid_tiles(found, expected)
        reasons = {"html": "html-page", "404": "http-404", "text": "invalid-png-not-png",
                   "broken-png": "invalid-png-bad-crc"}
        for t in tiles:
            if t["tile"] in permanent:
                self.assertEqual((t["outcome"], t["reason"]), ("failed", reasons[permanent[t["tile"]]]), t)
            else:
                self.assertEqual(t["outcome"], "stored", t)
        s = run.summary()
        self.assertEqual(run.code, 1)
        self.assertEqual(s["failed"], len(permanent))
        self.assertEqual(s["stored"], total - len(permanent))
        self.assertEqual(sum(s["reasons"].values()), len(permanent))
        # A reset before any answer on a kept-alive connection may be retried by the
        # platform's HTTP layer itself (libcurl does), unseen by the program.
        self.assertGreaterEqual(s["retries"], transient - resets)
        self.assertFalse([k for k in found if k.endswith(".part")])
        # By the server's count: two connections, and a new one only for each that a fault
        # ended; every other answer, errors included, left its connection open.
        accepted, most, refused = self.server.connections()
        print(f"\n  {total} tiles, {transient} transient and {len(permanent)} permanent faults, "
              f"{ending} ending a connection; the server saw {accepted} connections", file=sys.stderr)
        self.assertGreaterEqual(accepted, 2)
        self.assertLessEqual(accepted, 2 + ending)


class RetryAfter(Case):
    """A 429 or 503 with Retry-After holds every connection, not just its own."""

    def run_watched(self, grain, *args):
        """Runs vexlor-cli while the server's log is watched as it grows, every grain seconds:
        (the run, [(time.monotonic() when seen, path)] of every request)."""
        arrivals = []
        stop = threading.Event()

        def watch():
            seen = 0
            while not stop.is_set():
                lines = self.server.requests()
                now = time.monotonic()
                arrivals.extend((now, p) for p in lines[seen:])
                seen = len(lines)
                time.sleep(grain)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            run = self.run_cli(*args)
        finally:
            time.sleep(0.1)
            stop.set()
            watcher.join()
        return run, arrivals

    def check_pause(self, segments, guaranteed, retry_wait="0.1"):
        # The first tile's path answers once with the pause; the log is watched as it grows,
        # so that each request's arrival is known to a few hundredths of a second.
        run, arrivals = self.run_watched(0.02, "--bbox", "-20,-20,20,20", "--zoom", "4", "--url",
                                         self.server.url(segments), "--out", cli_path(self.out), "--json",
                                         "--connections", "2", "--retry-wait", retry_wait)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.summary()["stored"], len(tree(self.out)))
        # Every path is answered with the pause once. While a pause holds, no request at all
        # may reach the server: only those already under way when it began (the first
        # tenths of a second), and the watch's grain, are allowed for.
        firsts = {}
        for when, path in arrivals:
            firsts.setdefault(path, when)
        self.assertGreaterEqual(len(firsts), 4)
        early = [(round(a - t, 2), p) for t in firsts.values() for a, p in arrivals
                 if t + 0.15 < a < t + guaranteed - 0.1]
        self.assertEqual(early, [])
        # And the pause was waited for: the run took at least one of them per round.
        self.assertGreaterEqual(run.seconds, guaranteed)

    def test_429_in_seconds(self):
        self.check_pause("retry-after/1/", 1)

    def test_429_as_a_date(self):
        # A date has whole seconds: the pause is 1 to 2 s.
        self.check_pause("retry-after-date/2/", 1)

    def test_503(self):
        self.check_pause("unavailable/1/", 1)

    def test_429_without_retry_after_pauses_every_connection_for_the_backoff(self):
        # The first tile is answered 429 once, without Retry-After; the others, some
        # hundredths of a second each, keep the other connection busy. Its first wait is 0.5
        # to 1 s (--retry-wait 1 with jitter into its upper half): the other connection must
        # hold for that long too.
        box = (-20.0, -20.0, 20.0, 20.0)
        tiles = mercator_tiles_of_bbox(*box, 6)
        first = min(tuple(int(v) for v in k.split("/")[1:]) for k in tiles)
        segments = f"stall/0.02/only/6/{first[0]}/{first[1]}/first/1/status/429/"
        run, arrivals = self.run_watched(0.01, "--bbox", ",".join(str(v) for v in box), "--zoom", "6", "--url",
                                         self.server.url(segments), "--out", cli_path(self.out), "--json",
                                         "--connections", "2", "--retry-wait", "1")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.summary()["stored"], len(tiles))
        refused = f"/{segments}6/{first[0]}/{first[1]}.png"
        t0 = min(t for t, p in arrivals if p == refused)
        early = [(round(t - t0, 2), p) for t, p in arrivals if t0 + 0.15 < t < t0 + 0.45]
        self.assertEqual(early, [])

    def test_a_retry_after_of_nothing_keeps_the_backoff(self):
        # "0", and a date in the past: the server asks for no pause, the backoff still holds.
        for zoom, segments in ((0, "first/4/retry-after/0/"), (1, "first/4/retry-after-date/-100/")):
            with self.subTest(segments=segments):
                run = self.run_cli("--bbox", "10,10,11,11", "--zoom", str(zoom), "--url", self.server.url(segments),
                                   "--out", cli_path(self.out), "--json", "--retries", "10", "--retry-wait", "0.2")
                self.assertEqual(run.code, 0, run.err)
                tile = run.tiles()[0]
                self.assertEqual((tile["outcome"], tile["attempts"]), ("stored", 5), tile)
                # Four waits of at least 0.1, 0.2, 0.4 and 0.8 s.
                self.assertGreaterEqual(run.seconds, 1.5)

    def test_a_wait_beyond_max_wait_fails_the_tile_at_once_and_the_run_goes_on(self):
        for segments, asked, more in (("retry-after/86400/", "86400", []),
                                      ("retry-after-date/2000000000/", None, []),
                                      ("retry-after/5/", "5", ["--max-wait", "4"])):
            with self.subTest(segments=segments):
                shutil.rmtree(self.out, ignore_errors=True)
                run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "1", "--url",
                                   self.server.url(segments), "--out", cli_path(self.out), "--json",
                                   "--retries", "5", *more, limit=60)
                self.assertEqual(run.code, 1, run.err)
                tiles = run.tiles()
                self.assertEqual(len(tiles), 4)
                self.assertEqual({(t["outcome"], t["reason"], t["attempts"]) for t in tiles}, {("failed", "http-429", 1)})
                notes = [line for line in run.err.splitlines() if "server asks to wait" in line]
                self.assertEqual(len(notes), 4, run.err)
                if asked:
                    self.assertTrue(all(f"server asks to wait {asked} s; run again later" in n for n in notes), notes)
                self.assertLess(run.seconds, 30)


class Resume(Case):
    def test_after_a_kill_truncated_and_damaged_tiles_are_repaired(self):
        area = ["--center", "47.5,19.05", "--radius", "60", "--zoom", "9-11"]
        total = dry_run_counts(self.run_cli(*area, "--dry-run").out)[1]
        proc = start_cli(area + ["--url", self.server.url("slow/20000/"), "--out", cli_path(self.out), "--quiet"],
                         self.work)
        deadline = time.monotonic() + 60
        # Tiles in place, not their temporary files: the run puts a batch in place at once.
        while (len([k for k in tree(self.out) if not k.startswith(".") and not k.endswith(".part")])
               if os.path.isdir(self.out) else 0) < 40 and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.kill()
        finish_cli(proc)
        # The killed run left its temporary files and its lock behind.
        before = {k: v for k, v in tree(self.out).items() if not k.endswith(".part") and not k.startswith(".")}
        self.assertGreaterEqual(len(before), 40)
        self.assertLess(len(before), total)
        names = sorted(before)
        # Damage some of what the killed run left: cut short, emptied, a byte changed; and
        # a stray temporary file beside a good tile.
        damaged = names[:3]
        with open(os.path.join(self.out, damaged[0] + ".png"), "r+b") as f:
            f.truncate(len(before[damaged[0]]) // 2)
        open(os.path.join(self.out, damaged[1] + ".png"), "wb").close()
        with open(os.path.join(self.out, damaged[2] + ".png"), "r+b") as f:
            f.seek(60)
            byte = f.read(1)
            f.seek(60)
            f.write(bytes([byte[0] ^ 0x10]))
        with open(os.path.join(self.out, names[5] + ".png.part"), "wb") as f:
            f.write(b"\x89PNG")
        # One more as this version names them, of a writer that no longer runs.
        with open(os.path.join(self.out, names[6] + ".png.999999999-3.part"), "wb") as f:
            f.write(b"\x89PNG")

        run = self.run_cli(*area, "--url", self.server.url(), "--out", cli_path(self.out), "--json")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        self.assertEqual(len(found), total)
        self.assert_valid_tiles(found, list(found))
        s = run.summary()
        self.assertEqual(s["repaired"], 3)
        self.assertEqual(s["skipped"], len(before) - 3)
        self.assertEqual(s["stored"], total - len(before))
        outcomes = {t["tile"]: t["outcome"] for t in run.tiles()}
        self.assertEqual([outcomes[k] for k in damaged], ["repaired"] * 3)

    def test_no_skip_fetches_everything_again(self):
        area = ["--bbox", "-20,-20,20,20", "--zoom", "4", "--url", self.server.url(), "--out", cli_path(self.out)]
        self.assertEqual(self.run_cli(*area, "--quiet").code, 0)
        run = self.run_cli(*area, "--json", "--no-skip")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual((run.summary()["stored"], run.summary()["skipped"]), (4, 0))
        self.assertEqual(len(self.server.requests()), 8)


def read_index(root, folder=INDEX_FOLDER):
    """{"z/x/y": (fetched, expires, etag, last_modified)} of the tree's index: a file per
    column, INDEX_FOLDER/z/x, a line per row (folder "": root is the index itself)."""
    entries = {}
    index = os.path.join(root, folder)
    for zoom in os.listdir(index):
        for column in os.listdir(os.path.join(index, zoom)):
            with open(os.path.join(index, zoom, column), encoding="utf-8") as f:
                for line in f:
                    # An overlay run's rows carry its layers' fields after these.
                    row, fetched, expires, etag, modified = line.rstrip("\n").split("\t")[:5]
                    entries[f"{zoom}/{column}/{row}"] = (int(fetched), int(expires), etag, modified)
    return entries


def write_index(root, entries):
    index = os.path.join(root, INDEX_FOLDER)
    shutil.rmtree(index)
    for key, (fetched, expires, etag, modified) in sorted(entries.items()):
        zoom, column, row = key.split("/")
        os.makedirs(os.path.join(index, zoom), exist_ok=True)
        with open(os.path.join(index, zoom, column), "a", encoding="utf-8") as f:
            f.write(f"{row}\t{fetched}\t{expires}\t{etag}\t{modified}\n")


def expected_keys_of(area):
    box = [float(v) for v in area[1].split(",")]
    first, last = (int(v) for v in area[3].split("-"))
    return bbox_tiles(box, range(first, last + 1))


def first_and_second_version(key):
    z, x, y = (int(v) for v in key.split("/"))
    first = tileserver.make_tile(z, x, y)
    return first, tileserver.second_version(first)


class Refresh(Case):
    """--refresh, --refresh=expired, --older-than: stored tiles asked about again with the
    validators they came with, against a server that answers 304 for the unchanged ones."""

    AREA = ["--bbox", "-60,-50,60,50", "--zoom", "3-4"]

    def fetch(self, segments, *extra, out=None):
        run = self.run_cli(*self.AREA, "--url", self.server.url(segments), "--out", cli_path(out or self.out),
                           "--json", *extra)
        self.assertIn(run.code, (0, 1), run.err)
        return run

    def test_unchanged_tiles_stay_and_changed_ones_are_replaced(self):
        first = self.fetch("validators/")
        self.assertEqual(first.code, 0, first.err)
        keys = sorted(tree(self.out))
        self.assertGreater(len(keys), 20)
        index = read_index(self.out)
        self.assertEqual(sorted(index), keys)
        for key in keys:
            body = first_and_second_version(key)[0]
            self.assertEqual(index[key][2], tileserver.etag_of(body), key)
            self.assertEqual(index[key][3], "Thu, 01 Jan 2026 00:00:00 GMT")
            self.assertAlmostEqual(index[key][1] - index[key][0], 86400, delta=2)  # max-age=86400

        changed = [k for k in keys if tileserver.changed_tile(40, self.token, [int(v) for v in k.split("/")])]
        self.assertTrue(0 < len(changed) < len(keys), changed)
        self.server.log_start = file_size(self.server.log)
        run = self.fetch(f"validators/changed/40/{self.token}/", "--refresh")
        self.assertEqual(run.code, 0, run.err)
        s = run.summary()
        self.assertEqual((s["unchanged"], s["updated"], s["skipped"], s["stored"], s["failed"]),
                         (len(keys) - len(changed), len(changed), 0, 0, 0))
        outcomes = {t["tile"]: (t["outcome"], t["status"]) for t in run.tiles()}
        for key in keys:
            self.assertEqual(outcomes[key], ("updated", 200) if key in changed else ("unchanged", 304), key)
        # Every request asked with the tag its tile came with.
        asked = self.server.request_headers()
        self.assertEqual(len(asked), len(keys))
        for path, headers in asked:
            key = path.rsplit("/", 3)
            key = f"{key[1]}/{key[2]}/{key[3][:-4]}"
            self.assertEqual(headers.get("If-None-Match"), tileserver.etag_of(first_and_second_version(key)[0]))
            self.assertEqual(headers.get("If-Modified-Since"), "Thu, 01 Jan 2026 00:00:00 GMT")
        # The files: the second version where it changed, the first where not; the index
        # keeps the new tags.
        found = tree(self.out)
        index = read_index(self.out)
        for key in keys:
            expected = first_and_second_version(key)[1 if key in changed else 0]
            self.assertEqual(found[key], expected, key)
            self.assertEqual(index[key][2], tileserver.etag_of(expected), key)

        # Asked again, everything is as the server has it now.
        self.server.log_start = file_size(self.server.log)
        again = self.fetch(f"validators/changed/40/{self.token}/", "--refresh")
        self.assertEqual((again.summary()["unchanged"], again.summary()["updated"]), (len(keys), 0))
        # Without --refresh nothing is asked at all.
        self.server.log_start = file_size(self.server.log)
        plain = self.fetch(f"validators/changed/40/{self.token}/")
        self.assertEqual((plain.summary()["skipped"], len(self.server.requests())), (len(keys), 0))

    def test_a_tag_of_bytes_that_are_no_utf8_goes_back_byte_for_byte(self):
        self.assertEqual(self.fetch("etag-bytes/").code, 0)
        keys = sorted(tree(self.out))
        self.assertGreater(len(keys), 20)
        self.server.log_start = file_size(self.server.log)
        run = self.fetch("etag-bytes/", "--refresh")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual((run.summary()["unchanged"], run.summary()["updated"]), (len(keys), 0))
        asked = self.server.request_headers()
        self.assertEqual(len(asked), len(keys))
        for path, headers in asked:
            z, x, y = path[:-4].rsplit("/", 3)[1:]
            # One Latin-1 character a byte: the very bytes the tile came with.
            tag = tileserver.etag_of(tileserver.make_tile(int(z), int(x), int(y)), raw=True)
            self.assertEqual(headers.get("If-None-Match"), tag, path)

    def test_last_modified_alone_and_tiles_with_nothing_to_ask_with(self):
        self.assertEqual(self.fetch("last-modified/").code, 0)
        keys = sorted(tree(self.out))
        index = read_index(self.out)
        self.assertEqual({index[k][2] for k in keys}, {""})
        # A tile the index does not know (stored by the dialog, say) is fetched whole.
        unknown = keys[0]
        del index[unknown]
        write_index(self.out, index)
        changed = [k for k in keys if tileserver.changed_tile(50, self.token, [int(v) for v in k.split("/")])]
        self.server.log_start = file_size(self.server.log)
        run = self.fetch(f"last-modified/changed/50/{self.token}/", "--refresh")
        self.assertEqual(run.code, 0, run.err)
        outcomes = {t["tile"]: t["outcome"] for t in run.tiles()}
        for key in keys:
            self.assertEqual(outcomes[key], "updated" if key in changed or key == unknown else "unchanged", key)
        for path, headers in self.server.request_headers():
            self.assertNotIn("If-None-Match", headers)
            if path.endswith("/" + unknown + ".png"):
                self.assertNotIn("If-Modified-Since", headers)
            else:
                self.assertEqual(headers.get("If-Modified-Since"), "Thu, 01 Jan 2026 00:00:00 GMT", path)
        self.assertIn(unknown, read_index(self.out))

    def test_only_expired_or_old_tiles_are_asked_about(self):
        self.assertEqual(self.fetch("validators/").code, 0)
        keys = sorted(tree(self.out))
        now = int(time.time())
        index = read_index(self.out)
        expired, old = keys[1:4], keys[5:7]
        for k in expired:
            index[k] = (index[k][0], now - 10, index[k][2], index[k][3])
        for k in old:
            index[k] = (now - 3 * 86400, index[k][1], index[k][2], index[k][3])
        write_index(self.out, index)

        cases = [("--refresh=expired", expired), ("--older-than=2", old), ("--older-than=0.5", old)]
        for option, wanted in cases:
            self.server.log_start = file_size(self.server.log)
            run = self.fetch("validators/", option)
            self.assertEqual(run.code, 0, (option, run.err))
            asked = sorted(p.split("/validators/")[1][:-4] for p in self.server.requests())
            self.assertEqual(asked, sorted(wanted), option)
            self.assertEqual(run.summary()["unchanged"], len(wanted), option)
            self.assertEqual(run.summary()["skipped"], len(keys) - len(wanted), option)
            # Answered, they are fresh again: the next round asks nothing.
            write_index(self.out, index)

    def test_freshness_comes_from_max_age_and_expires(self):
        cases = [("validators/max-age/0/", 0), ("validators/max-age/600/", 600), ("validators/expires/900/", 900)]
        for segments, fresh in cases:
            out = os.path.join(self.work, segments.replace("/", "-"))
            self.assertEqual(self.fetch(segments, out=out).code, 0)
            for key, (fetched, expires, _, _) in read_index(out).items():
                self.assertAlmostEqual(expires - fetched, fresh, delta=2, msg=(segments, key))
        # max-age=0: every tile has expired at once.
        out = os.path.join(self.work, "validators-max-age-0-")
        self.server.log_start = file_size(self.server.log)
        run = self.fetch("validators/max-age/0/", "--refresh=expired", out=out)
        self.assertEqual(run.summary()["unchanged"], len(tree(out)))

    def test_a_failed_refresh_keeps_the_tile(self):
        self.assertEqual(self.fetch("validators/").code, 0)
        before = tree(self.out)
        for segments, reasons in [("status/404/", {"http-404"}), ("html/", {"html-page"}),
                                  ("cut/100/", {"cut-body", "reset", "connection"})]:
            run = self.fetch(segments, "--refresh", "--retries", "0")
            self.assertEqual(run.code, 1, segments)
            # A server that only cuts is given up after 20 tiles in a row: the rest are not done.
            self.assertEqual(run.summary()["failed"] + run.summary()["not_done"], len(before), segments)
            self.assertGreaterEqual(run.summary()["failed"], 20, segments)
            self.assertLessEqual(set(run.summary()["reasons"]), reasons, segments)
            self.assertEqual(tree(self.out), before, segments)

    def test_refresh_inside_an_mbtiles_file(self):
        if OPTIONS.wine:
            self.skipTest("the Windows build writes no MBTiles")
        archive = os.path.join(self.work, "area.mbtiles")
        self.assertEqual(self.fetch("validators/", out=archive).code, 0)
        stored = mbtiles_tiles(archive)
        con = sqlite3.connect(archive)
        try:
            rows = {f"{z}/{x}/{2 ** z - 1 - r}": etag for z, x, r, etag in
                    con.execute("SELECT zoom_level, tile_column, tile_row, etag FROM tile_validators")}
        finally:
            con.close()
        self.assertEqual(sorted(rows), sorted(stored))
        self.assertEqual(rows, {k: tileserver.etag_of(v) for k, v in stored.items()})
        changed = [k for k in stored if tileserver.changed_tile(40, self.token, [int(v) for v in k.split("/")])]
        run = self.fetch(f"validators/changed/40/{self.token}/", "--refresh", out=archive)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual((run.summary()["unchanged"], run.summary()["updated"]),
                         (len(stored) - len(changed), len(changed)))
        found = mbtiles_tiles(archive)
        for key in stored:
            self.assertEqual(found[key], first_and_second_version(key)[1 if key in changed else 0], key)

    def test_refresh_of_a_pmtiles_file(self):
        archive = os.path.join(self.work, "area.pmtiles")
        self.assertEqual(self.fetch("validators/", out=archive).code, 0)
        keys = sorted(expected_keys_of(self.AREA))
        index = read_index(archive + ".index", folder="")
        self.assertEqual(sorted(index), keys)
        changed = [k for k in keys if tileserver.changed_tile(40, self.token, [int(v) for v in k.split("/")])]
        self.server.log_start = file_size(self.server.log)
        run = self.fetch(f"validators/changed/40/{self.token}/", "--refresh", out=archive)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual((run.summary()["unchanged"], run.summary()["updated"]), (len(keys) - len(changed), len(changed)))
        self.assertTrue(all("If-None-Match" in h for _, h in self.server.request_headers()))
        _, _, found = pmtiles_read(self, archive, keys)
        for k in keys:
            self.assertEqual(found[k], first_and_second_version(k)[1 if k in changed else 0], k)

    def test_an_index_that_cannot_be_written_costs_no_tile(self):
        # A file where the validators' folder goes: the tiles are kept all the same.
        cases = [(os.path.join(self.work, "area.pmtiles"), lambda out: out + ".index"),
                 (self.out, lambda out: os.path.join(out, INDEX_FOLDER))]
        for out, index in cases:
            os.makedirs(os.path.dirname(index(out)), exist_ok=True)
            with open(index(out), "wb") as f:
                f.write(b"not a folder")
            run = self.fetch("validators/", out=out)
            self.assertEqual(run.code, 1, out)
            self.assertIn("cannot write the tile index", run.err)
            keys = sorted(expected_keys_of(self.AREA))
            self.assertEqual(run.summary()["stored"], len(keys), out)
            if out.endswith(".pmtiles"):
                _, _, found = pmtiles_read(self, out, keys)
            else:
                found = tree(out)
                del found[INDEX_FOLDER]  # the file planted in its way
            self.assert_valid_tiles(found, keys)

    def test_usage_errors(self):
        base = self.AREA + ["--url", self.server.url(), "--out", cli_path(self.out)]
        for extra in [["--refresh=all"], ["--refresh", "--no-skip"], ["--older-than", "-1"],
                      ["--older-than", "2", "--refresh=expired"], ["--refresh", "--refresh"]]:
            run = self.run_cli(*base, *extra)
            self.assertEqual(run.code, 2, extra)
            self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
        self.assertEqual(self.server.requests(), [])


class Headers(Case):
    """--header and --contact: on every request, and checked before anything is sent; the user's
    headers go to the host they were given for and to no other, and on the wire as the UTF-8
    they were given in."""

    def test_headers_and_contact_go_with_every_request(self):
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "3", "--url", self.server.url("redirect/"),
                           "--out", cli_path(self.out), "--header", "X-Api-Key:  k3y ",
                           "--header", "Referer: http://maps.example.org/", "--contact", "ops@example.org",
                           "--quiet")
        self.assertEqual(run.code, 0, run.err)
        logged = self.server.request_headers()
        self.assertEqual(len(logged), 8)  # 4 tiles, each a redirect and its target
        for path, headers in logged:
            self.assertEqual(headers.get("X-Api-Key"), "k3y", path)
            self.assertEqual(headers.get("Referer"), "http://maps.example.org/", path)
        version = self.run_cli("--version").out.split()[-1]
        self.assertEqual(set(self.server.agents()), {f"vexlor-cli/{version} (+mailto:ops@example.org)"})
        # A URL contact, after an agent of the user's own.
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "1", "--url", self.server.url(),
                           "--out", cli_path(self.out + "2"), "--user-agent", "atlas/2",
                           "--contact", "https://example.org/contact", "--quiet")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.server.agents()[-1], "atlas/2 (+https://example.org/contact)")

    def test_bad_headers_and_contacts_send_nothing(self):
        base = ["--bbox", "-20,-20,20,20", "--zoom", "3", "--url", self.server.url(), "--out", cli_path(self.out)]
        cases = [["--header", "X-A: 1\r\nX-B: 2"], ["--header", "X-A: 1\nX-B: 2"], ["--header", "X-A: 1\r"],
                 ["--header", "X-A 1"], ["--header", ": 1"], ["--header", "X A: 1"], ["--header", "Host: evil"],
                 ["--header", "user-agent: me"], ["--header", "If-None-Match: *"], ["--header", "Content-Length: 9"],
                 ["--contact", "not an address"], ["--contact", "me@"], ["--contact", "a(b)@example.org"],
                 ["--contact", "ftp://example.org"], ["--contact", "me@example.org\r\nX: 1"]]
        for extra in cases:
            run = self.run_cli(*base, *extra)
            self.assertEqual(run.code, 2, extra)
            lines = run.err.strip().splitlines()
            self.assertEqual(len(lines), 1, (extra, run.err))
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(self.out))

    def test_headers_reach_another_host_only_when_trusted(self):
        # (segment in front of the tile path, extra options, the host the tiles come from,
        # whether that host gets the user's headers)
        cases = [
            ("redirect/", [], "127.0.0.1", True),
            ("redirect-host/localhost/", [], "localhost", False),
            ("redirect-host/localhost/", ["--location-trusted"], "localhost", True),
        ]
        for n, (segment, extra, host, trusted) in enumerate(cases):
            with self.subTest(segment=segment, extra=extra):
                before = len(self.server.request_headers())
                run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "1", "--url", self.server.url(segment),
                                   "--out", cli_path(f"{self.out}{n}"), "--header", "X-Api-Key: k3y",
                                   "--header", "Authorization: Bearer s3cret", "--quiet", *extra)
                self.assertEqual(run.code, 0, run.err)
                logged = self.server.request_headers()[before:]
                self.assertEqual(len(logged), 8, logged)  # 4 tiles, each a redirect and its target
                for path, headers in logged:
                    asked = headers.get("Host", "").rsplit(":", 1)[0]
                    first = path.startswith("/" + segment)
                    self.assertEqual(asked, "127.0.0.1" if first else host, path)
                    sent = first or trusted
                    self.assertEqual(headers.get("X-Api-Key"), "k3y" if sent else None, (path, headers))
                    self.assertEqual(headers.get("Authorization"), "Bearer s3cret" if sent else None, (path, headers))
                self.assertEqual(sum(1 for path, _ in logged if not path.startswith("/" + segment)), 4)

    def test_help_says_what_location_trusted_does(self):
        text = " ".join(self.run_cli("--help").out.split())
        self.assertIn("--location-trusted", text)
        self.assertIn("another host", text)

    def test_non_ascii_and_empty_values_are_sent_as_given(self):
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "1", "--url", self.server.url(),
                           "--out", cli_path(self.out), "--header", "X-Place: Győr é€ ŁÐÍÏÝ", "--header", "X-Empty:",
                           "--user-agent", "atlas-é/2", "--quiet")
        self.assertEqual(run.code, 0, run.err)
        logged = self.server.request_headers()
        self.assertEqual(len(logged), 4)
        for path, headers in logged:
            # The server reads header bytes as ISO-8859-1: back to bytes, they must be UTF-8.
            as_sent = {name: value.encode("latin-1") for name, value in headers.items()}
            self.assertEqual(as_sent.get("X-Place"), "Győr é€ ŁÐÍÏÝ".encode("utf-8"), path)
            self.assertEqual(as_sent.get("X-Empty"), b"", path)
            self.assertEqual(as_sent.get("User-Agent"), "atlas-é/2".encode("utf-8"), path)


class FileErrors(Case):
    def test_a_tile_that_cannot_be_written_stops_the_run(self):
        # A file where the column's folder should be: the tile cannot be written.
        os.makedirs(os.path.join(self.out, "10"))
        with open(os.path.join(self.out, "10", "566"), "wb") as f:
            f.write(b"in the way")
        run = self.run_cli("--center", "47.5,19.05", "--radius", "60", "--zoom", "10", "--url", self.server.url(),
                           "--out", cli_path(self.out), "--json", "--connections", "1")
        self.assertEqual(run.code, 1)
        self.assertIn("vexlor-cli: cannot write ", run.err)
        failed = [t for t in run.tiles() if t["outcome"] == "failed"]
        self.assertEqual({t["reason"] for t in failed}, {"file-error"})
        self.assertTrue(all(t["x"] == 566 for t in failed), failed)
        # The run stopped there: the tiles after the first failure were never asked for.
        self.assertLess(len(self.server.requests()), run.summary()["tiles"])
        self.assertFalse([k for k in tree(self.out) if k.endswith(".part")])

    def test_an_output_folder_that_cannot_be_made(self):
        with open(self.out, "wb") as f:
            f.write(b"a file, not a folder")
        run = self.run_cli("--center", "47.5,19.05", "--radius", "5", "--zoom", "10", "--url", self.server.url(),
                           "--out", cli_path(self.out))
        self.assertEqual(run.code, 2)
        self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
        self.assertIn("cannot write to the folder", run.err)
        self.assertEqual(self.server.requests(), [])

    def test_a_failed_write_leaves_no_temporary_file(self):
        self.native_only()
        import resource

        def small_files():
            # Files of at most 200 bytes: every tile's write fails half way
            # (the program's own stdout and stderr files too: they get short lines only).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "2", "--url", self.server.url(), "--out",
                           cli_path(self.out), "--quiet", "--connections", "1", preexec=small_files)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("vexlor-cli: cannot write " + self.out + "/", run.err)
        # The path as Linux writes it.
        self.assertNotIn("\\", run.err)
        self.assertEqual([k for k in tree(self.out) if not k.startswith(".")], [])

    def test_a_damaged_tile_whose_repair_fails_goes(self):
        path = os.path.join(self.out, "0", "0", "0.png")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(tileserver.make_tile(0, 0, 0)[:100])
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("status/404/"), "--out",
                           cli_path(self.out), "--json")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual([(t["outcome"], t["reason"]) for t in run.tiles()], [("failed", "http-404")])
        self.assertFalse(os.path.exists(path))


class Interrupt(Case):
    def test_ctrl_c_stops_leaves_no_partial_file_and_a_rerun_finishes(self):
        area = ["--center", "47.5,19.05", "--radius", "60", "--zoom", "9-11", "--out", cli_path(self.out)]
        # Each tile trickles in over about a second: the interrupt lands inside transfers.
        proc = start_cli(area + ["--url", self.server.url("slow/1000/"), "--json", "--connections", "4"], self.work)
        run = self.interrupt_in_transfers(proc, 12)
        self.assertEqual(run.code, 130, run.err)
        s = run.summary()
        self.assertTrue(s["interrupted"])
        self.assertGreater(s["not_done"], 0)
        found = tree(self.out)
        self.assertFalse([k for k in found if k.endswith(".part")], sorted(found))
        self.assert_valid_tiles(found, list(found))
        self.assertEqual(s["stored"], len(found))
        # The tiles not done are reckoned at the mean size of those stored.
        self.assertAlmostEqual(s["bytes_estimate"], s["bytes"] + s["not_done"] * s["bytes"] / s["stored"], delta=1)

        rerun = self.run_cli(*area, "--url", self.server.url(), "--json")
        self.assertEqual(rerun.code, 0, rerun.err)
        r = rerun.summary()
        self.assertEqual(r["skipped"], len(found))
        self.assertEqual(r["stored"] + r["skipped"], r["tiles"])
        self.assert_valid_tiles(tree(self.out), list(tree(self.out)))


class Json(Case):
    def test_one_line_per_tile_and_a_summary(self):
        # Tiles of zoom 2 under a mix that fails some for good, at 60 %.
        seed = "json-" + self.token
        run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "2", "--url", self.server.url(f"mix/60/{seed}/"),
                           "--out", cli_path(self.out), "--json", "--timeout", "2", "--retry-wait", "0.1")
        lines = run.json_lines()
        self.assertEqual(lines[-1]["type"], "summary")
        tiles = run.tiles()
        self.assertEqual(len(tiles), 16)
        self.assertEqual(len({t["tile"] for t in tiles}), 16)
        s = run.summary()
        by_outcome = {}
        for t in tiles:
            by_outcome[t["outcome"]] = by_outcome.get(t["outcome"], 0) + 1
            self.assertEqual(t["tile"], f"{t['z']}/{t['x']}/{t['y']}")
            self.assertEqual("reason" in t, t["outcome"] == "failed", t)
        for outcome in ("stored", "repaired", "skipped", "failed"):
            self.assertEqual(s[outcome], by_outcome.get(outcome, 0), outcome)
        reasons = {}
        for t in tiles:
            if t["outcome"] == "failed":
                reasons[t["reason"]] = reasons.get(t["reason"], 0) + 1
        self.assertEqual(s["reasons"], reasons)
        self.assertEqual(s["bytes"], sum(t["bytes"] for t in tiles))
        self.assertEqual(s["bytes"], sum(len(v) for v in tree(self.out).values()))
        # Every tile was handled: the estimate is what was written.
        self.assertEqual(s["bytes_estimate"], s["bytes"])
        self.assertGreater(s["elapsed"], 0)
        self.assertEqual(s["exit"], run.code)
        self.assertEqual(run.code, 1 if s["failed"] else 0)
        # Each record names its URL, its path and the last status seen.
        for t in tiles:
            self.assertEqual(t["url"], self.server.url(f"mix/60/{seed}/") + t["tile"] + ".png", t)
            self.assertEqual(t["path"], os.path.join(cli_path(self.out), *t["tile"].split("/")) + ".png"
                             if not OPTIONS.wine else cli_path(self.out) + "\\" + t["tile"].replace("/", "\\") + ".png",
                             t)
            if t["outcome"] == "stored":
                self.assertEqual(t["status"], 200, t)
        if s["failed"]:
            first = next(t for t in tiles if t["outcome"] == "failed")
            self.assertEqual(s["first_failed"], {"url": first["url"], "status": first["status"]})

    def test_a_jpeg_server_is_named_once(self):
        run = self.run_cli("--center", "47.5,19.05", "--radius", "30", "--zoom", "10",
                           "--url", self.server.url("jpeg/"), "--out", cli_path(self.out), "--json")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(run.err.count("server sent JPEG; only PNG tiles are stored"), 1, run.err)
        self.assertEqual({t["reason"] for t in run.tiles()}, {"jpeg-body"})
        # With --json stdout holds JSON lines only, whatever else is said.
        self.assertEqual(len(run.json_lines()), len(run.out.splitlines()))


class NonAscii(Case):
    def test_output_folder_with_non_ascii_name(self):
        self.out = os.path.join(self.work, "Kärtchen Ünïcødé 地図")
        run = self.run_cli("--center", "47.5,19.05", "--radius", "30", "--zoom", "10-11", "--url",
                           self.server.url(), "--out", cli_path(self.out), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        self.assertGreater(len(found), 4)
        self.assert_valid_tiles(found, list(found))


class Progress(Case):
    """One updating line on a terminal; plain lines every few seconds elsewhere; the
    summary on stdout in both cases."""

    PATTERN = re.compile(r"zoom 10  \d+/\d+  \d+%  [\d.]+ tiles/s  [\d.]+ [kM]B of ~[\d.]+ [kM]B  ETA [\d:-]+  0 failed")

    def area(self):
        # 25 tiles, each trickling in over about 0.3 s: some seconds of progress.
        return ["--center", "47.5,19.05", "--radius", "80", "--zoom", "10", "--url", self.server.url("slow/4000/"),
                "--out", cli_path(self.out), "--connections", "1"]

    def terminal_lines(self, args):
        """The lines drawn on a pseudo-terminal, in order, with the run's exit code."""
        if OPTIONS.wine:
            self.skipTest("a pseudo-terminal is no Windows console")
        import pty
        master, slave = pty.openpty()
        out = open(os.path.join(self.work, "stdout"), "wb")
        proc = subprocess.Popen(command(args), stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
        os.close(slave)
        seen = read_to_end(master)
        code = proc.wait(RUN_LIMIT)
        out.close()
        os.close(master)
        text = seen.decode("utf-8", "replace")
        # Where the area lies, once, before the progress line.
        self.assertRegex(text, r"^area: centre .*\r?\n +from .*\r?\n")
        text = re.sub(r"^area: .*\r?\n +from .*\r?\n", "", text)
        # Redrawn in place: carriage returns, no line feeds, and cleared at the end.
        self.assertNotIn("\n", text)
        self.assertTrue(text.endswith("\r"), repr(text[-40:]))
        return code, [part.strip() for part in text.split("\r") if part.strip()]

    def test_plain_lines_when_not_on_a_terminal(self):
        run = self.run_cli(*self.area())
        self.assertEqual(run.code, 0, run.err)
        lines = run.err.splitlines()
        self.assertNotIn("\r", run.err)
        self.assertEqual(lines[0], "area: centre 47.5000 N 19.0500 E, radius 80 km")
        self.assertTrue(lines[1].startswith("      from "), lines)
        lines = lines[2:]
        self.assertGreaterEqual(len(lines), 1, run.err)
        self.assertTrue(all(self.PATTERN.fullmatch(line) for line in lines), lines)
        self.assertRegex(run.out, r"^\d+ tiles: \d+ stored, 0 repaired, 0 skipped, 0 failed; [\d.]+ [kM]B in \d+:\d\d\n"
                                  r"on a card of 32 KiB clusters: [\d.]+ [kM]B\n$")

    def test_one_updating_line_on_a_terminal(self):
        code, drawn = self.terminal_lines(self.area())
        self.assertEqual(code, 0)
        self.assertGreaterEqual(len(drawn), 3, drawn)
        self.assertTrue(all(self.PATTERN.fullmatch(part) for part in drawn), drawn)

    def test_after_ctrl_c_the_summary_starts_a_line_of_its_own(self):
        if OPTIONS.wine:
            self.skipTest("a pseudo-terminal is no Windows console")
        import pty
        # The program on a terminal of its own, as from a shell: Ctrl-C typed
        # there is echoed as "^C" where the cursor stands.
        pid, master = pty.fork()
        if pid == 0:
            os.execv(OPTIONS.cli, [OPTIONS.cli] + self.area())
        seen = b""
        deadline = time.monotonic() + 30
        while b"tiles/s" not in seen and time.monotonic() < deadline:
            seen += os.read(master, 4096)
        os.write(master, b"\x03")
        seen += read_to_end(master)
        _, status = os.waitpid(pid, 0)
        os.close(master)
        self.assertEqual(os.waitstatus_to_exitcode(status), 130)
        text = seen.decode("utf-8", "replace")
        summary = re.search(r"\d+ tiles: \d+ stored", text)
        self.assertIsNotNone(summary, repr(text))
        # What the terminal shows before the summary ends its line, or was
        # blanked out: no "^C" and no progress glued to it.
        before = text[:summary.start()]
        shown = before.replace("\r\n", "\n").split("\n")[-1].split("\r")[-1]
        self.assertEqual(shown.strip(), "", repr(text[-300:]))

    def test_the_first_zoom_and_an_estimate_show_before_any_tile(self):
        # 34 tiles at zooms 9 to 14, the first (and only one of zoom 9) answered after a
        # second: the line is drawn before any tile is handled, with the run's first zoom and
        # the estimate of 15 kB a tile (0.5 MB).
        code, drawn = self.terminal_lines(
            ["--bbox", "19.2,47.50,19.4,47.51", "--zoom", "9-14", "--url",
             self.server.url("only/9/283/179/stall/1/"), "--out", cli_path(self.out), "--connections", "1"])
        self.assertEqual(code, 0)
        self.assertTrue(drawn, drawn)
        self.assertTrue(drawn[0].startswith("zoom 9  0/34  0%  0.0 tiles/s  0 kB of ~510 kB  "), drawn)
        self.assertTrue(all(re.match(r"zoom (9|1[0-4])  ", part) for part in drawn), drawn)


class EmptyFolders(Case):
    """A zoom or column folder that the run made and that holds no tile at its end is gone;
    one that was there before, or that holds anything else, stays."""

    BOX = ["--bbox", "19.2,47.50,19.4,47.51", "--zoom", "9-10"]  # tiles 9/283/179, 10/566/358, 10/567/358

    def folders(self):
        """The tile tree's folders (the index's are its own)."""
        found = set()
        for base, dirs, _ in os.walk(self.out):
            if base == self.out and INDEX_FOLDER in dirs:
                dirs.remove(INDEX_FOLDER)
            for name in dirs:
                found.add(os.path.relpath(os.path.join(base, name), self.out).replace(os.sep, "/"))
        return found

    def test_folders_without_a_tile_go(self):
        every = {"9/283/179", "10/566/358", "10/567/358"}
        cases = [
            # (what, misbehaviour, folders made before the run, tiles that fail)
            ("every tile fails", "status/404/", [], every),
            ("a column fails", "only/10/566/358/status/404/", [], {"10/566/358"}),
            ("a zoom fails", "only/9/283/179/status/404/", [], {"9/283/179"}),
            ("nothing fails", "", [], set()),
            ("folders there before stay", "status/404/", ["9", "10/566"], every),
        ]
        for what, segments, before, failing in cases:
            with self.subTest(what):
                shutil.rmtree(self.out, ignore_errors=True)
                for folder in before:
                    os.makedirs(os.path.join(self.out, folder))
                run = self.run_cli(*self.BOX, "--url", self.server.url(segments), "--out", cli_path(self.out),
                                   "--retries", "0", "--quiet")
                self.assertEqual(run.code, 1 if failing else 0, run.err)
                stored = every - failing
                self.assert_valid_tiles(tree(self.out), stored)
                expected = set()
                for folder in [k.rsplit("/", 1)[0] for k in stored] + before:
                    expected |= {folder, folder.split("/")[0]}
                self.assertEqual(self.folders(), expected)

    def test_a_folder_the_run_made_that_holds_something_else_stays(self):
        # Every tile fails after a second: meanwhile another program puts a file into the
        # first column's folder, which the run has made before asking for its tile.
        proc = start_cli(["--bbox", "19.2,47.50,19.4,47.51", "--zoom", "10", "--url",
                          self.server.url("stall/1/status/404/"), "--out", cli_path(self.out), "--retries", "0",
                          "--quiet", "--connections", "1"], self.work)
        column = os.path.join(self.out, "10", "566")
        deadline = time.monotonic() + 30
        while not os.path.isdir(column) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(os.path.join(column, "notes.txt"), "wb") as f:
            f.write(b"not a tile")
        run = finish_cli(proc)
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(self.folders(), {"10", "10/566"})
        self.assertEqual(tree(self.out), {"10/566/notes.txt": b"not a tile"})


class HugeArea(Case):
    """Zoom 18 over a whole country starts at once and runs in flat memory."""

    def test_starts_at_once_in_flat_memory(self):
        if OPTIONS.wine:
            self.skipTest("the process's memory is read from /proc")
        # Hungary at zoom 18: some 27 million tiles.
        proc = start_cli(["--bbox", "16.1,45.7,22.9,48.6", "--zoom", "18", "--url", self.server.url(), "--out",
                          cli_path(self.out), "--quiet", "--connections", "4", "--yes"], self.work)
        first, peak, run = self.interrupt_after_requests(proc, 3000)
        self.assertEqual(run.code, 130, run.err)
        self.assertLess(first, 5.0)  # the first request within seconds, nothing listed ahead
        self.assertGreaterEqual(len(self.server.requests()), 3000)
        # A sanitizer's shadow memory and quarantine say nothing about the program's own.
        with open(OPTIONS.cli, "rb") as f:
            binary = f.read()
        print(f"\n  first request after {first:.2f} s, peak resident memory {peak} kB", file=sys.stderr)
        if not (b"__asan_init" in binary or b"__tsan_init" in binary):
            self.assertTrue(peak and peak[0] < 64 * 1024, peak)  # kB


class Polite(Case):
    """What a run owes the server and the user, settled before anything is sent."""

    def test_the_foundations_tile_servers_get_no_bulk_run(self):
        self.native_only()
        policy = "https://operations.osmfoundation.org/policies/tiles/"
        for url in ["https://tile.openstreetmap.org/", "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png",
                    "http://A.Tile.OpenStreetMap.org:80/"]:
            extra = ["--subdomains", "abc"] if "{s}" in url else []
            run = self.run_cli("--center", "47.5,19.05", "--radius", "20", "--zoom", "10-14", "--url", url,
                               *extra, "--out", cli_path(self.out), isolated=True)
            self.assertEqual(run.code, 2, (url, run.err))
            self.assertIn("does not allow bulk downloading; this run is 410 tiles, and at most 100", run.err)
            self.assertIn(policy, run.err)
            self.assertFalse(os.path.exists(self.out), url)
        # A look at a few tiles is no bulk download: it goes ahead (and, with no
        # network here, fails to reach the host).
        run = self.run_cli("--center", "47.5,19.05", "--radius", "1", "--zoom", "10", "--url",
                           "https://tile.openstreetmap.org/", "--out", cli_path(self.out), "--retries", "0",
                           "--quiet", isolated=True)
        self.assertEqual(run.code, 1, run.err)
        self.assertNotIn(policy, run.err)

    def test_the_limit_is_100_tiles_exactly(self):
        self.native_only()
        policy = "https://operations.osmfoundation.org/policies/tiles/"

        def lat_of_row(y, z):
            return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / (1 << z)))))

        # One column of zoom 7, rows 0 to rows - 1, kept off the tiles' edges.
        for rows, refused in [(100, False), (101, True)]:
            box = f"-179.9,{lat_of_row(rows, 7) + 0.001},-177.3,85"
            self.assertEqual(len(bbox_tiles(tuple(float(v) for v in box.split(",")), [7])), rows)
            run = self.run_cli("--bbox", box, "--zoom", "7", "--url", "https://tile.openstreetmap.org/",
                               "--out", cli_path(self.out), "--retries", "0", "--quiet", isolated=True)
            self.assertEqual(run.code, 2 if refused else 1, (rows, run.err))
            self.assertEqual(policy in run.err, refused, (rows, run.err))

    def test_a_run_of_over_a_million_tiles_needs_yes(self):
        # Zoom 11 over the world: 4,182,016 tiles.
        args = ["--bbox", "-180,-85,180,85", "--zoom", "11", "--url", self.server.url(), "--out", cli_path(self.out),
                "--quiet"]
        run = self.run_cli(*args)
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("this run is 4182016 tiles (about 62.73 GB); give --yes to go ahead", run.err)
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(self.out))
        # With --yes it starts at once.
        proc = start_cli(args + ["--yes"], self.work)
        started = time.monotonic()
        while not self.server.requests() and time.monotonic() - started < 30:
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        finish_cli(proc, 30)
        self.assertTrue(self.server.requests())


def box_ring(west, south, east, north):
    return [[west, south], [east, south], [east, north], [west, north], [west, south]]


# Shapes as GeoJSON coordinates (lists of polygons, each a list of rings), with the zoom levels
# to fetch them at.
U_SHAPE = [[[[0, 0], [30, 0], [30, 30], [20, 30], [20, 10], [10, 10], [10, 30], [0, 30], [0, 0]]]]
SHAPES = [
    ("a square", [[box_ring(10.3, 10.4, 20.2, 19.7)]], "4-8"),
    ("a triangle", [[[[1.1, 0.7], [40.3, 0.9], [0.8, 39.6], [1.1, 0.7]]]], "3-7"),
    ("a square with a hole", [[box_ring(0.5, 0.5, 40.5, 40.5), box_ring(10.2, 10.2, 30.2, 30.2)]], "3-7"),
    ("a multipolygon", [[box_ring(0.2, 0.2, 5.3, 5.3)], [box_ring(30.1, 30.1, 35.2, 35.2)]], "3-8"),
    ("a U", U_SHAPE, "3-8"),
    # Every edge on a tile edge: longitudes 0 and 45, latitudes 0 and the grid's limit.
    ("edges on tile edges", [[box_ring(0, 0, 45, 85.0511287798066)]], "2-6"),
    ("a tiny square inside one tile", [[box_ring(19.0501, 47.5001, 19.0502, 47.5002)]], "0-12"),
    # Across the antimeridian in the usual split form, and up to the pole (cut at the grid's edge).
    ("across the antimeridian", [[box_ring(170.3, -10.2, 180, 10.1)], [box_ring(-180, -10.2, -169.6, 10.1)]], "2-7"),
    ("up to the pole", [[[[-20.5, 70.2], [20.5, 70.2], [0.5, 90], [-20.5, 70.2]]]], "2-6"),
]


def expected_polygon_tiles(polygons, zooms):
    first, _, last = zooms.partition("-")
    expected = {}
    for zoom in range(int(first), int(last or first) + 1):
        expected[zoom] = polygon_tiles(polygons, zoom)
    return expected


def deep_bbox_tiles(west, south, east, north, zoom):
    """The tiles of a small box at any zoom (no antimeridian), each tile's edges tested as
    mercator_tiles_of_bbox does, over the columns and rows near the box only."""
    n = 2 ** zoom

    def lat(row):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / n))))

    def row_of(latitude):
        return int((1 - math.asinh(math.tan(math.radians(latitude))) / math.pi) / 2 * n)
    tiles = set()
    for x in range(max(0, int((west + 180) / 360 * n) - 2), min(n, int((east + 180) / 360 * n) + 3)):
        if not (-180 + 360 * x / n < east and -180 + 360 * (x + 1) / n > west):
            continue
        for y in range(max(0, row_of(north) - 2), min(n, row_of(south) + 3)):
            if lat(y + 1) < north and lat(y) > south:
                tiles.add(key(zoom, x, y))
    return tiles


class DeepZooms(Case):
    """Zooms 19 to 22, as aerial and drone imagery is served."""

    BOX = (19.0500, 47.5000, 19.0512, 47.5008)

    def test_the_dry_run_counts_and_estimates_each_zoom(self):
        run = self.run_cli("--bbox", ",".join(str(v) for v in self.BOX), "--zoom", "17-22", "--dry-run", "--json")
        self.assertEqual(run.code, 0, run.err)
        zooms = {line["zoom"]: line for line in run.json_lines() if line["type"] == "zoom"}
        self.assertEqual(sorted(zooms), list(range(17, 23)))
        total = 0
        for zoom, line in zooms.items():
            expected = deep_bbox_tiles(*self.BOX, zoom)
            self.assertEqual(line["tiles"], len(expected), zoom)
            self.assertEqual(line["bytes_estimate"], len(expected) * 15000, zoom)
            xs = sorted(int(k.split("/")[1]) for k in expected)
            self.assertEqual(line["x"], [xs[0], xs[-1]], zoom)
            total += len(expected)
        self.assertGreater(zooms[22]["tiles"], 100)
        self.assertEqual([l for l in run.json_lines() if l["type"] == "total"][0]["tiles"], total)

    def test_tiles_of_zoom_19_to_20_are_stored_and_refreshed_with_their_validators(self):
        area = ["--bbox", ",".join(str(v) for v in self.BOX), "--zoom", "19-20"]
        first = self.run_cli(*area, "--url", self.server.url("validators/"), "--out", cli_path(self.out), "--json")
        self.assertEqual(first.code, 0, first.err)
        expected = deep_bbox_tiles(*self.BOX, 19) | deep_bbox_tiles(*self.BOX, 20)
        self.assertEqual(sorted(tree(self.out)), sorted(expected))
        # The index keeps the validators of the deep zooms: a refresh asks and keeps.
        again = self.run_cli(*area, "--url", self.server.url("validators/"), "--out", cli_path(self.out), "--json",
                             "--refresh")
        self.assertEqual(again.code, 0, again.err)
        self.assertEqual((again.summary()["unchanged"], again.summary()["stored"]), (len(expected), 0))


class AreasByZoom(Case):
    """Areas with their own zoom ranges: each zoom the union of its layers, each tile once."""

    COUNTRY = (-10.0, -10.0, 10.0, 10.0)
    CITY = (0.0, 0.0, 20.0, 20.0)

    def expected(self):
        return bbox_tiles(self.COUNTRY, range(3, 6)) | bbox_tiles(self.CITY, range(4, 7))

    def layer_options(self):
        return ["--bbox", "3-5:" + ",".join(str(v) for v in self.COUNTRY),
                "--bbox", "4-6:" + ",".join(str(v) for v in self.CITY)]

    @property
    def ARCHIVES(self):
        # The Windows build writes no MBTiles.
        return ("pmtiles",) if OPTIONS.wine else ("mbtiles", "pmtiles")

    def archive_facts(self, out, expected):
        """(tiles found, minzoom, maxzoom, (west, south, east, north)) of an archive."""
        if out.endswith(".mbtiles"):
            con = sqlite3.connect(out)
            try:
                meta = dict(con.execute("SELECT name, value FROM metadata").fetchall())
            finally:
                con.close()
            bounds = tuple(float(v) for v in meta["bounds"].split(","))
            return set(mbtiles_tiles(out)), int(meta["minzoom"]), int(meta["maxzoom"]), bounds
        # Tiles of no layer's zoom, and of a layer's zoom outside its area, are not in it.
        outside = [key(2, 1, 1), key(3, 0, 0), key(6, 0, 0), key(7, 64, 64)]
        self.assertFalse(set(outside) & set(expected))
        header, _, found = pmtiles_read(self, out, sorted(expected) + outside)
        self.assertEqual(header["numAddressedTiles"], len(expected))
        bounds = tuple(header[k] for k in ("minLon", "minLat", "maxLon", "maxLat"))
        return {k for k, v in found.items() if v is not None}, header["minZoom"], header["maxZoom"], bounds

    def test_the_dry_run_the_run_and_the_archive_agree(self):
        expected = self.expected()
        dry = self.run_cli(*self.layer_options(), "--dry-run")
        self.assertEqual(dry.code, 0, dry.err)
        counts, total = dry_run_counts(dry.out)
        for zoom in range(3, 7):
            self.assertEqual(counts[zoom], len([k for k in expected if k.startswith(f"{zoom}/")]), zoom)
        self.assertEqual(total, len(expected))
        for kind in self.ARCHIVES:
            with self.subTest(kind=kind):
                out = self.out + "." + kind
                before = len(self.server.requests())
                run = self.run_cli(*self.layer_options(), "--url", self.server.url(), "--out", cli_path(out), "--json")
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.summary()["stored"], len(expected))
                # A tile both layers ask for is fetched once.
                self.assertEqual(len(self.server.requests()) - before, len(expected))
                found, minzoom, maxzoom, (west, south, east, north) = self.archive_facts(out, expected)
                self.assertEqual(sorted(found), sorted(expected))
                self.assertEqual((minzoom, maxzoom), (3, 6))
                self.assertLessEqual(west, -10)
                self.assertLessEqual(south, -10)
                self.assertGreaterEqual(east, 20)
                self.assertGreaterEqual(north, 20)

    def test_a_job_file_is_the_same_layers(self):
        job = os.path.join(self.work, "job.json")
        with open(job, "w", encoding="utf-8") as f:
            json.dump({"layers": [{"zoom": "3-5", "bbox": list(self.COUNTRY)},
                                  {"zoom": "4-6", "bbox": list(self.CITY)}]}, f)
        by_job = self.run_cli("--job", cli_path(job), "--dry-run")
        by_options = self.run_cli(*self.layer_options(), "--dry-run")
        self.assertEqual(by_job.code, 0, by_job.err)
        self.assertEqual(by_job.out, by_options.out)
        counts, total = dry_run_counts(by_job.out)
        self.assertEqual(total, len(self.expected()))

    def test_bad_layers_get_one_line_exit_2(self):
        job = os.path.join(self.work, "bad.json")
        with open(job, "w", encoding="utf-8") as f:
            f.write('{"layers": [{"zoom": "3-5", "bbox": [0, 0, 1, 1], "radius": 2}]}')
        cases = [
            (["--bbox", "3-5:0,0,1,1", "--zoom", "4"], "--zoom goes with one area"),
            (["--bbox", "3-5:0,0,1,1", "--bbox", "0,0,1,1"], "go with no area without one"),
            (["--bbox", "5-3:0,0,1,1"], "the zoom range before ':'"),
            (["--bbox", "3-23:0,0,1,1"], "the zoom range before ':'"),
            (["--center", "3-5:47.5,19"], "--center needs --radius"),
            (["--job", cli_path(job)], "layer 1 'radius' goes with 'center' (line 1)"),
        ]
        for args, message in cases:
            run = self.run_cli(*args, "--dry-run")
            self.assertEqual(run.code, 2, args)
            self.assertIn(message, run.err, args)
            self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)


def python_with(module):
    """A Python that can import module (this one, or Debian's own with its python3-* package), or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            if subprocess.run([python, "-c", "import " + module], capture_output=True).returncode == 0:
                return python
        except OSError:
            pass
    return None


def shapely_python():
    """A Python that has shapely (Debian's python3-shapely), or None."""
    return python_with("shapely")


# The corridor's reference, run by a Python with shapely: the route projected to spherical
# Mercator metres on a sphere of the Earth's mean radius, each edge cut into pieces of at most
# 0.01 degrees of latitude (in degrees, as the edge is straight in degrees), each piece buffered
# by the ground distance over cos(latitude of its middle), which is the Mercator scale there:
# the union of those is the corridor. A tile is in when its square, projected alike, meets it.
SHAPELY_CORRIDOR = r"""
import json, math, sys
from shapely.geometry import LineString, Point, box
from shapely.ops import unary_union
R = 6371008.8
job = json.load(sys.stdin)
def xy(lon, lat):
    return R * math.radians(lon), R * math.log(math.tan(math.pi / 4 + math.radians(lat) / 2))
def lat_of(row, n):
    return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / n))))
result = {}
for factor in job["factors"]:
    shapes = []
    for line in job["lines"]:
        for (lon0, lat0), (lon1, lat1) in zip(line, line[1:]):
            k = max(1, math.ceil(abs(lat1 - lat0) / 0.01 - 1e-9))
            for i in range(k):
                a = (lon0 + (lon1 - lon0) * i / k, lat0 + (lat1 - lat0) * i / k)
                b = (lon0 + (lon1 - lon0) * (i + 1) / k, lat0 + (lat1 - lat0) * (i + 1) / k)
                scale = 1 / math.cos(math.radians((a[1] + b[1]) / 2))
                shapes.append(LineString([xy(*a), xy(*b)]).buffer(job["metres"] * factor * scale, 64))
    corridor = unary_union(shapes)
    tiles = []
    for zoom in job["zooms"]:
        n = 2 ** zoom
        minx, miny, maxx, maxy = corridor.bounds
        x0 = int((math.degrees(minx / R) + 180) / 360 * n) - 1
        x1 = int((math.degrees(maxx / R) + 180) / 360 * n) + 1
        for x in range(max(0, x0), min(n, x1 + 1)):
            for y in range(n):
                top = xy(0, lat_of(y, n))[1]
                bottom = xy(0, lat_of(y + 1, n))[1]
                if bottom > maxy or top < miny:
                    continue
                square = box(xy(-180 + 360 * x / n, 0)[0], bottom, xy(-180 + 360 * (x + 1) / n, 0)[0], top)
                if square.intersects(corridor):
                    tiles.append(f"{zoom}/{x}/{y}")
    result[str(factor)] = tiles
json.dump(result, sys.stdout)
"""


class Corridors(Case):
    """--along a route with --buffer: the tiles within a ground distance of it."""

    LINES = [[(19.02, 47.48), (19.09, 47.52), (19.16, 47.50), (19.20, 47.61)]]

    def reference(self, metres, zooms, factors):
        python = shapely_python()
        if python is None:
            self.skipTest("python3-shapely is not installed (apt-get install python3-shapely)")
        done = subprocess.run([python, "-c", SHAPELY_CORRIDOR], capture_output=True, text=True,
                              input=json.dumps({"lines": self.LINES, "metres": metres, "zooms": zooms,
                                                "factors": factors}), timeout=RUN_LIMIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {float(f): set(t) for f, t in json.loads(done.stdout).items()}

    def write_gpx(self):
        path = os.path.join(self.work, "route.gpx")
        points = "".join(f'<trkpt lat="{lat}" lon="{lon}"><ele>100</ele></trkpt>\n' for lon, lat in self.LINES[0])
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0"?>\n<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">\n'
                    f'<wpt lat="10" lon="10"/><trk><name>r</name><trkseg>\n{points}</trkseg></trk></gpx>\n')
        return path

    def write_geojson(self):
        path = os.path.join(self.work, "route.geojson")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {},
                 "geometry": {"type": "MultiLineString", "coordinates": self.LINES}}]}, f)
        return path

    def test_the_tiles_are_those_within_the_distance_on_the_ground(self):
        # The reference a hair inside and outside the distance: every tile of the inner
        # corridor is taken, none beyond the outer one, and the two differ by few tiles.
        bands = self.reference(2000, [12, 13, 14], [0.995, 1.005])
        inner, outer = bands[0.995], bands[1.005]
        self.assertLess(len(outer - inner), len(inner) / 10)
        for route in (self.write_gpx(), self.write_geojson()):
            run = self.run_cli("--along", cli_path(route), "--buffer", "2km", "--zoom", "12-14",
                               "--url", self.server.url(), "--out", cli_path(self.out), "--json", "--no-skip")
            self.assertEqual(run.code, 0, run.err)
            found = {t["tile"] for t in run.tiles()}
            self.assertFalse(inner - found, (route, sorted(inner - found)))
            self.assertFalse(found - outer, (route, sorted(found - outer)))
            dry = self.run_cli("--along", cli_path(route), "--buffer", "2km", "--zoom", "12-14", "--dry-run")
            self.assertEqual(dry_run_counts(dry.out)[1], len(found))

    def test_a_buffer_not_scaled_by_latitude_would_be_another_set(self):
        # At 47.5 degrees the Mercator grid is stretched by 1 / cos(47.5) = 1.48: a buffer
        # of 1000 Mercator metres is one of 675 m on the ground. The run's count lies by
        # the ground's reference, far from that one.
        shrunk = math.cos(math.radians(47.5))
        bands = self.reference(1000, [14], [1.0, shrunk])
        run = self.run_cli("--along", cli_path(self.write_gpx()), "--buffer", "1000m", "--zoom", "14",
                           "--dry-run")
        self.assertEqual(run.code, 0, run.err)
        total = dry_run_counts(run.out)[1]
        self.assertLess(abs(total - len(bands[1.0])), abs(total - len(bands[shrunk])) / 4,
                        (total, len(bands[1.0]), len(bands[shrunk])))

    def test_bad_routes_and_buffers_get_one_line_exit_2(self):
        empty = os.path.join(self.work, "empty.gpx")
        with open(empty, "w", encoding="utf-8") as f:
            f.write('<gpx><wpt lat="1" lon="2"/></gpx>')
        polygon = os.path.join(self.work, "polygon.geojson")
        with open(polygon, "w", encoding="utf-8") as f:
            json.dump({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}, f)
        route = self.write_gpx()
        cases = [
            (["--along", route, "--zoom", "5"], "--along needs --buffer"),
            (["--along", route, "--buffer", "2", "--zoom", "5"], "--buffer wants a distance with its unit"),
            (["--along", route, "--buffer", "101km", "--zoom", "5"], "--buffer wants a distance with its unit"),
            (["--along", route, "--buffer", "2km"], "no zoom"),
            (["--along", empty, "--buffer", "2km", "--zoom", "5"], "holds no route"),
            (["--along", polygon, "--buffer", "2km", "--zoom", "5"], "a Polygon is no LineString or MultiLineString"),
            (["--bbox", "0,0,1,1", "--buffer", "2km", "--zoom", "5"], "--buffer goes with --along"),
        ]
        for args, message in cases:
            run = self.run_cli(*[cli_path(a) if a.startswith(self.work) else a for a in args], "--dry-run")
            self.assertEqual(run.code, 2, args)
            self.assertIn(message, run.err, args)


class Estimates(Case):
    """The dry run's size measured from a sample of the server's tiles, and the size limit."""

    # 20 tiles at zooms 9-12 and 195 at 9-14 (the dry run says so in each case).
    SMALL = ["--bbox", "19.0,47.4,19.2,47.6", "--zoom", "9-12"]
    LARGE = ["--bbox", "19.0,47.4,19.2,47.6", "--zoom", "9-14"]

    def sized(self, n):
        return self.server.url(f"zoom-size/{n}/")

    @staticmethod
    def sized_tile(n, k):
        z, x, y = (int(v) for v in k.split("/"))
        return tileserver.padded_tile(tileserver.make_tile(z, x, y), tileserver.zoom_sized_length(n, (z, x, y)))

    def tile_requests(self):
        """(z, x, y) of each tile request of the case, in order."""
        found = []
        for path in self.server.requests():
            parts = path.strip("/").split("/")
            found.append((int(parts[-3]), int(parts[-2]), int(parts[-1][:-4])))
        return found

    def test_a_sample_measures_each_zoom_within_a_quarter_of_what_the_run_writes(self):
        n, samples = 3000, 15
        area = ["--bbox", "19.0,47.4,19.3,47.65", "--zoom", "9-13"]
        run = self.run_cli(*area, "--dry-run", "--json", "--sample", str(samples), "--url", self.sized(n))
        self.assertEqual(run.code, 0, run.err)
        lines = run.json_lines()
        zooms = {line["zoom"]: line for line in lines if line["type"] == "zoom"}
        total = [line for line in lines if line["type"] == "total"][0]
        # Exactly the sample went out, each tile once, at least one a zoom, and
        # each inside that zoom's ranges; nothing was stored anywhere.
        asked = self.tile_requests()
        self.assertEqual(len(asked), samples)
        self.assertEqual(len(set(asked)), samples)
        for z, line in zooms.items():
            mine = [t for t in asked if t[0] == z]
            self.assertGreaterEqual(len(mine), 1, z)
            self.assertEqual((line["sampled"], line["measured"], line["estimate"]), (len(mine), len(mine), "sampled"))
            for _, x, y in mine:
                self.assertTrue(line["x"][0] <= x <= line["x"][1] and line["y"][0] <= y <= line["y"][1], (z, x, y))
        self.assertEqual((total["sampled"], total["measured"], total["estimate"]), (samples, samples, "sampled"))
        self.assertEqual(total["bytes_estimate"], sum(line["bytes_estimate"] for line in zooms.values()))
        # The deepest zoom, with most of the tiles, gets most of the sample.
        deepest = max(zooms)
        self.assertEqual(max(zooms.values(), key=lambda line: line["sampled"])["zoom"], deepest)
        # The text says where its sizes come from.
        text = self.run_cli(*area, "--dry-run", "--sample", str(samples), "--url", self.sized(n))
        self.assertEqual(text.code, 0, text.err)
        self.assertIn(f"tiles, {total['bytes_estimate'] / 1e6:.2f} MB sampled from {samples} tiles\n", text.out)
        self.assertIn(f"sampled from {zooms[deepest]['measured']} tiles, first ", text.out)
        guessed = self.run_cli(*area, "--dry-run")
        self.assertIn("guessed at 15 kB a tile\n", guessed.out)
        self.assertNotIn("sampled", guessed.out)

        # What the run writes, on disk, each file the server's tile of its size.
        run = self.run_cli(*area, "--url", self.sized(n), "--out", cli_path(self.out), "--json", "--quiet")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        for k, body in found.items():
            self.assertEqual(body, self.sized_tile(n, k), k)
        real = {z: sum(len(b) for k, b in found.items() if k.startswith(f"{z}/")) for z in zooms}
        for z, line in zooms.items():
            self.assertEqual(len([k for k in found if k.startswith(f"{z}/")]), line["tiles"], z)
            self.assertLessEqual(abs(line["bytes_estimate"] - real[z]), 0.25 * real[z], (z, line, real[z]))
        whole = sum(real.values())
        self.assertLessEqual(abs(total["bytes_estimate"] - whole), 0.25 * whole, (total, whole))
        # The flat guess is far from it on this server: the test tells the two apart.
        self.assertGreater(abs(total["tiles"] * 15000 - whole), 0.25 * whole)

    def test_sampled_tiles_that_are_no_tiles_do_not_count(self):
        run = self.run_cli(*self.SMALL, "--dry-run", "--json", "--sample", "6", "--retries", "0",
                           "--url", self.server.url("damage/cut/"))
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("6 of the 6 sampled tiles failed", run.err)
        lines = run.json_lines()
        for line in lines:
            self.assertEqual((line["estimate"], line["measured"]), ("guessed", 0), line)
            self.assertEqual(line["bytes_estimate"], line["tiles"] * 15000, line)
        self.assertEqual(len(self.server.requests()), 6)
        text = self.run_cli(*self.SMALL, "--dry-run", "--sample", "6", "--retries", "0",
                            "--url", self.server.url("damage/cut/"))
        self.assertIn("guessed, no sampled tile came back whole", text.out)

    def test_the_sample_counts_toward_a_servers_tile_limit(self):
        self.native_only()
        osm = "https://tile.openstreetmap.org/"
        counts, total = dry_run_counts(self.run_cli("--center", "47.5,19.05", "--radius", "30", "--zoom", "10-12",
                                                    "--dry-run").out)
        self.assertTrue(50 < total <= 100, total)
        for args, told in [
            # The dry run's sample alone.
            (["--center", "47.5,19.05", "--radius", "20", "--zoom", "10-14", "--dry-run", "--sample", "101"],
             "this run is 101 tiles"),
            # A run and its sample together: each under the limit, not both.
            (["--center", "47.5,19.05", "--radius", "30", "--zoom", "10-12", "--out", cli_path(self.out),
              "--max-size", "1TB", "--sample", str(total)], f"this run is {2 * total} tiles"),
        ]:
            run = self.run_cli(*args, "--url", osm, isolated=True)
            self.assertEqual(run.code, 2, (args, run.err))
            self.assertIn(told, run.err)
            self.assertIn("https://operations.osmfoundation.org/policies/tiles/", run.err)
            self.assertFalse(os.path.exists(self.out))

    def test_a_run_whose_estimate_is_over_the_limit_is_refused(self):
        url = self.sized(20000)
        for extra, code, told, requests in [
            # Guessed: 20 tiles at 15 kB are 300 kB.
            (["--max-size", "200kB"], 2, "the estimate of this run, 300 kB (guessed", 0),
            # Sampled: these tiles are over 200 kB each.
            (["--max-size", "2MB", "--sample", "4"], 2, "(sampled), is over --max-size 2MB", 4),
            (["--max-size", "1.5GiB", "--sample", "4"], 0, None, 4 + 20),
        ]:
            before = len(self.server.requests())
            run = self.run_cli(*self.SMALL, "--url", url, "--out", cli_path(self.out), *extra)
            self.assertEqual(run.code, code, (extra, run.err))
            self.assertEqual(len(self.server.requests()) - before, requests, extra)
            if told:
                self.assertIn(told, run.err)
                self.assertFalse(os.path.exists(self.out), extra)
        # The dry run says so too, with the code the run would get.
        run = self.run_cli(*self.SMALL, "--dry-run", "--max-size", "200kB")
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("is over --max-size 200kB; the run would be refused", run.err)
        self.assertEqual(self.run_cli(*self.SMALL, "--dry-run", "--max-size", "300kB").code, 0)

    def check_stopped_at_the_limit(self, run, found, limit, tiles):
        self.assertEqual(run.code, 1, run.err)
        self.assertIn(f"the size limit of {limit} is reached", run.err)
        s = run.summary()
        stored = [t for t in run.tiles() if t["outcome"] == "stored"]
        # What is reported stored is there, whole, and nothing else is.
        self.assertEqual(sorted(found), sorted(key(t["z"], t["x"], t["y"]) for t in stored))
        for k, body in found.items():
            self.assertEqual(body, self.sized_tile(20000, k), k)
        written = sum(len(b) for b in found.values())
        self.assertEqual((s["stored"], s["bytes"]), (len(stored), written))
        self.assertEqual((s["failed"], s["not_done"]), (0, tiles - len(stored)))
        self.assertGreater(s["not_done"], 0)
        # At the limit, and within one tile of it.
        limit_bytes = 3_000_000
        self.assertGreaterEqual(written, limit_bytes)
        self.assertLess(written - max(len(b) for b in found.values()), limit_bytes)

    def test_a_run_stops_at_the_limit_and_keeps_what_it_stored(self):
        url = self.sized(20000)
        tiles = dry_run_counts(self.run_cli(*self.LARGE, "--dry-run").out)[1]
        # The guess (15 kB a tile) lets it start; its tiles are far larger.
        # Eight connections keep bodies waiting for the writer as the limit is reached.
        args = [*self.LARGE, "--url", url, "--max-size", "3MB", "--json", "--quiet", "--connections", "8"]
        run = self.run_cli(*args, "--out", cli_path(self.out))
        self.check_stopped_at_the_limit(run, tree(self.out), "3MB", tiles)
        # The same area without the limit goes on from there.
        kept = run.summary()["stored"]
        again = self.run_cli(*self.LARGE, "--url", url, "--out", cli_path(self.out), "--json", "--quiet")
        self.assertEqual(again.code, 0, again.err)
        self.assertEqual((again.summary()["skipped"], again.summary()["stored"]), (kept, tiles - kept))
        if OPTIONS.wine:
            return
        archive = os.path.join(self.work, "area.mbtiles")
        run = self.run_cli(*args, "--out", archive)
        self.check_stopped_at_the_limit(run, mbtiles_tiles(archive), "3MB", tiles)


class Polygons(Case):
    """--area FILE: the tiles of a GeoJSON polygon area, against a tile-by-tile reference."""

    def write_area(self, name, document):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def area_of(self, name, coordinates):
        """A FeatureCollection of one Feature per polygon, or one Polygon."""
        if len(coordinates) == 1:
            document = {"type": "Polygon", "coordinates": coordinates[0]}
        else:
            document = {"type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {"part": i},
                 "geometry": {"type": "Polygon", "coordinates": c}} for i, c in enumerate(coordinates)]}
        return self.write_area(name.replace(" ", "-") + ".geojson", document)

    def test_the_dry_run_and_the_run_take_exactly_the_tiles_that_meet_each_shape(self):
        for n, (name, coordinates, zooms) in enumerate(SHAPES):
            area = cli_path(self.area_of(name, coordinates))
            expected = expected_polygon_tiles(coordinates, zooms)
            total = sum(len(t) for t in expected.values())
            counts, dry_total = dry_run_counts(self.run_cli("--area", area, "--zoom", zooms, "--dry-run").out)
            self.assertEqual(counts, {z: len(t) for z, t in expected.items()}, name)
            self.assertEqual(dry_total, total, name)
            out = os.path.join(self.work, f"tiles-{n}")
            before = len(self.server.requests())
            run = self.run_cli("--area", area, "--zoom", zooms, "--url", self.server.url(), "--out", cli_path(out),
                               "--json")
            self.assertEqual(run.code, 0, (name, run.err))
            wanted = set().union(*expected.values())
            self.assert_valid_tiles(tree(out), sorted(wanted))
            requests = self.server.requests()[before:]
            self.assertEqual(sorted(requests), sorted("/" + k + ".png" for k in wanted), name)
            s = run.summary()
            self.assertEqual((s["tiles"], s["stored"]), (total, total), name)
            print(f"\n  {name}, zoom {zooms}: {total} tiles", file=sys.stderr)

    def test_bbox_tiles_outside_the_shape_are_not_fetched(self):
        # The notch of the U, the hole, the triangle's far corner: tiles of the box around each
        # shape that the reference leaves out, and so does the run.
        for name, coordinates, zoom in [(SHAPES[4][0], SHAPES[4][1], 6), (SHAPES[2][0], SHAPES[2][1], 5),
                                        (SHAPES[1][0], SHAPES[1][1], 4)]:
            lons = [p[0] for polygon in coordinates for ring in polygon for p in ring]
            lats = [p[1] for polygon in coordinates for ring in polygon for p in ring]
            box = mercator_tiles_of_bbox(min(lons), min(lats), max(lons), max(lats), zoom)
            expected = polygon_tiles(coordinates, zoom)
            left_out = box - expected
            self.assertTrue(left_out, name)
            out = os.path.join(self.work, name.replace(" ", "-"))
            run = self.run_cli("--area", cli_path(self.area_of(name, coordinates)), "--zoom", str(zoom),
                               "--url", self.server.url(), "--out", cli_path(out), "--quiet")
            self.assertEqual(run.code, 0, run.err)
            found = set(tree(out))
            self.assertEqual(found, expected, name)
            self.assertFalse(found & left_out, name)
            print(f"\n  {name} at zoom {zoom}: {len(expected)} of the box's {len(box)} tiles", file=sys.stderr)
        # The U's notch at zoom 6 by hand: column 34, rows 26 to 29.
        self.assertEqual({key(6, 34, y) for y in range(26, 30)} & polygon_tiles(U_SHAPE, 6), set())
        self.assertTrue({key(6, 34, y) for y in range(26, 30)} <= mercator_tiles_of_bbox(0, 0, 30, 30, 6))

    def test_the_walk_goes_column_by_column_and_the_dry_run_names_its_first_tile(self):
        # One connection: the requests come in the walk's order. The split form across the
        # antimeridian starts in the west, at 170.3, and goes on east across 180.
        name, coordinates, _ = SHAPES[7]
        area = cli_path(self.area_of(name, coordinates))
        run = self.run_cli("--area", area, "--zoom", "4", "--url", self.server.url(), "--out", cli_path(self.out),
                           "--quiet", "--connections", "1")
        self.assertEqual(run.code, 0, run.err)
        expected = polygon_tiles(coordinates, 4)

        def walk_order(k):
            _, x, y = (int(v) for v in k.split("/"))
            return ((x - 15) % 16, y)  # from column 15 (170.3 E) on
        order = sorted(expected, key=walk_order)
        self.assertEqual(self.server.requests(), ["/" + k + ".png" for k in order])
        self.assertEqual(order[0], "4/15/7")
        self.assertEqual(order[-1], "4/0/8")
        run = self.run_cli("--area", area, "--zoom", "4", "--dry-run", "--url", self.server.url())
        self.assertIn(f"zoom 4: 4 tiles, x 15-0, y 7-8, 60 kB, first {self.server.url()}4/15/7.png\n", run.out)
        # The U at zoom 6 (32 of the box's 36 tiles), as text and as JSON; its first tile is the
        # north-west one, which the shape meets.
        area = cli_path(self.area_of("U", U_SHAPE))
        run = self.run_cli("--area", area, "--zoom", "6", "--dry-run", "--url", self.server.url())
        area_lines, zoom_lines = run.out.split("\n", 2)[:2], run.out.split("\n", 2)[2]
        self.assertTrue(area_lines[0].startswith("area: centre "), area_lines)
        self.assertEqual(zoom_lines, f"zoom 6: 32 tiles, x 32-37, y 26-31, 480 kB, first {self.server.url()}6/32/26.png\n"
                                     "total: 32 tiles, 480 kB guessed at 15 kB a tile\n"
                                     "on a card of 32 KiB clusters: 1.05 MB (each tile's file in whole clusters)\n")
        run = self.run_cli("--area", area, "--zoom", "6", "--dry-run", "--json", "--url", self.server.url())
        self.assertEqual(run.json_lines()[0], {"type": "zoom", "zoom": 6, "tiles": 32, "x": [32, 37], "y": [26, 31],
                                               "bytes_estimate": 480000, "estimate": "guessed",
                                               "card_bytes_estimate": 32 * 32768,
                                               "first_url": self.server.url() + "6/32/26.png"})

    def test_bad_files_and_areas_get_one_line_exit_2_and_send_nothing(self):
        url, out = self.server.url(), cli_path(self.out)
        square = {"type": "Polygon", "coordinates": [box_ring(10, 10, 20, 20)]}
        big = os.path.join(self.work, "big.geojson")
        with open(big, "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)
        files = [
            ("not JSON", "{\"type\": \"Polygon\", \"coordinates\": [[[10,10],[20,10],[20,20],[10,10]],]}", "not JSON"),
            ("no polygon", {"type": "Point", "coordinates": [10, 10]}, "no Polygon or MultiPolygon"),
            ("no feature", {"type": "FeatureCollection", "features": []}, "holds no Polygon or MultiPolygon"),
            ("ring not closed", {"type": "Polygon", "coordinates": [box_ring(10, 10, 20, 20)[:-1]]}, "is not closed"),
            ("three positions", {"type": "Polygon", "coordinates": [[[10, 10], [20, 10], [10, 10]]]},
             "a ring needs at least 4"),
            ("latitude beyond 90", {"type": "Polygon", "coordinates": [box_ring(10, 10, 20, 91)]},
             "latitude 91 lies outside -90 to 90"),
            ("wholly beyond the grid", {"type": "Polygon", "coordinates": [box_ring(10, 86, 20, 89)]},
             "Web-Mercator limit"),
            ("longitude beyond 180", {"type": "Polygon", "coordinates": [box_ring(170, 10, 180.5, 20)]},
             "longitude 180.5 lies outside -180 to 180"),
        ]
        cases = []
        for name, document, says in files:
            cases.append((["--area", cli_path(self.write_area(name.replace(" ", "-") + ".json", document))], says))
        good = cli_path(self.write_area("square.json", square))
        cases += [
            (["--area", cli_path(big)], "is larger than 64 MiB"),
            (["--area", cli_path(os.path.join(self.work, "none.json"))], "cannot be opened"),
            (["--area", good, "--center", "15,15", "--radius", "5"], "give one area"),
            (["--area", good, "--bbox", "10,10,20,20"], "give one area"),
            (["--area", good, "--radius", "5"], "not with --area"),
        ]
        for args, says in cases:
            for extra in ([], ["--dry-run"]):
                run = self.run_cli(*args, "--zoom", "5", "--url", url, "--out", out, *extra)
                self.assertEqual(run.code, 2, (args, run.err))
                lines = run.err.strip().splitlines()
                self.assertEqual(len(lines), 1, (args, run.err))
                self.assertTrue(lines[0].startswith("vexlor-cli: "), lines)
                self.assertIn(says, lines[0], args)
                self.assertEqual(run.out, "", args)
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(self.out))

    def test_a_country_at_zoom_18_starts_at_once_in_flat_memory(self):
        # A polygon the size of Hungary: some ten million tiles at zoom 18.
        ring = [[16.1, 45.7], [22.9, 46.2], [22.0, 48.6], [17.0, 48.1], [16.1, 45.7]]
        area = cli_path(self.write_area("country.geojson", {"type": "Polygon", "coordinates": [ring]}))
        proc = start_cli(["--area", area, "--zoom", "18", "--url", self.server.url(), "--out", cli_path(self.out),
                          "--quiet", "--connections", "4", "--yes"], self.work)
        first, peak, run = self.interrupt_after_requests(proc, 3000)
        self.assertEqual(run.code, 130, run.err)
        self.assertLess(first, 5.0)
        requests = self.server.requests()
        self.assertGreaterEqual(len(requests), 3000)
        # Every tile asked for meets the polygon: the first columns, each from its north.
        asked = {r.strip("/")[:-4] for r in requests}
        columns = {int(k.split("/")[1]) for k in asked}
        expected = polygon_tiles([[ring]], 18, columns)
        self.assertTrue(asked <= expected, sorted(asked - expected)[:5])
        # All of each column but the last ones, which may still have been in flight.
        whole = sorted(columns)[:-2]
        self.assertTrue(whole)
        self.assertEqual({k for k in asked if int(k.split("/")[1]) in whole},
                         {k for k in expected if int(k.split("/")[1]) in whole})
        print(f"\n  first request after {first:.2f} s, peak resident memory {peak} kB", file=sys.stderr)
        with open(OPTIONS.cli, "rb") as f:
            binary = f.read()
        if not OPTIONS.wine and not (b"__asan_init" in binary or b"__tsan_init" in binary):
            self.assertTrue(peak and peak[0] < 64 * 1024, peak)  # kB


def snapshot(root):
    """{relative path: bytes, or None for a folder} of everything below root, links as
    links (never followed)."""
    found = {}
    for base, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = None
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


class FolderLinks(Case):
    """Nothing is written beyond a link inside the tree (git's rule), unless --follow-links."""

    # A few tiles of one column of zoom 14.
    BOX = (19.03, 47.47, 19.045, 47.50)
    # Each folder the run writes into, planted as a link to a folder outside, and the file
    # below that folder that its write would replace: a tile, or the column's index file.
    LINKS = (("14", "9058/5729.png"), ("14/9058", "5729.png"), (INDEX_FOLDER, "14/9058"),
             (INDEX_FOLDER + "/14", "9058"))

    def plant(self, link, victim):
        outside = os.path.join(self.work, "outside")
        os.makedirs(os.path.join(outside, os.path.dirname(victim)), exist_ok=True)
        with open(os.path.join(outside, victim), "wb") as f:
            f.write(b"precious")
        os.makedirs(os.path.dirname(os.path.join(self.out, link)), exist_ok=True)
        os.symlink(outside, os.path.join(self.out, link))
        return outside

    def run_box(self, *extra):
        return self.run_cli("--bbox", ",".join(str(v) for v in self.BOX), "--zoom", "14", "--url",
                            self.server.url(), "--out", cli_path(self.out), "--quiet", *extra)

    def test_a_linked_folder_stops_the_run_naming_it_and_nothing_outside_changes(self):
        for link, victim in self.LINKS:
            with self.subTest(link=link):
                shutil.rmtree(self.work)
                os.makedirs(self.work)
                outside = self.plant(link, victim)
                before = snapshot(outside)
                start = len(self.server.requests())
                run = self.run_box()
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(cli_path(os.path.join(self.out, link)) + " is a link", run.err)
                self.assertEqual(snapshot(outside), before)
                # Refused before the column's first tile was asked for.
                self.assertEqual(self.server.requests()[start:], [])

    def test_a_pmtiles_index_folder_that_is_a_link_is_refused(self):
        outside = os.path.join(self.work, "outside")
        os.makedirs(os.path.join(outside, "14"))
        with open(os.path.join(outside, "14", "9058"), "wb") as f:
            f.write(b"precious")
        target = os.path.join(self.work, "area.pmtiles")
        os.symlink(outside, target + ".index")
        before = snapshot(outside)
        run = self.run_cli("--bbox", ",".join(str(v) for v in self.BOX), "--zoom", "14", "--url", self.server.url(),
                           "--out", cli_path(target), "--quiet")
        self.assertEqual(run.code, 1, run.err)
        self.assertIn(cli_path(target + ".index") + " is a link", run.err)
        self.assertEqual(snapshot(outside), before)

    def test_follow_links_writes_the_tiles_through_the_link(self):
        expected = mercator_tiles_of_bbox(*self.BOX, 14)
        self.assertEqual({k.split("/")[1] for k in expected}, {"9058"})
        self.assertIn(key(14, 9058, 5729), expected)
        for link, victim in self.LINKS:
            with self.subTest(link=link):
                shutil.rmtree(self.work)
                os.makedirs(self.work)
                outside = self.plant(link, victim)
                run = self.run_box("--follow-links")
                self.assertEqual(run.code, 0, run.err)
                for k in expected:
                    z, x, y = (int(v) for v in k.split("/"))
                    with open(os.path.join(self.out, k + ".png"), "rb") as f:  # through the link
                        self.assertEqual(f.read(), tileserver.make_tile(z, x, y), k)
                with open(os.path.join(outside, victim), "rb") as f:
                    written = f.read()
                if victim.endswith(".png"):
                    self.assertEqual(written, tileserver.make_tile(14, 9058, 5729))
                else:
                    self.assertEqual(sorted(line.split("\t")[0] for line in written.decode().splitlines()),
                                     sorted(k.split("/")[2] for k in expected))


class Safety(Case):
    """Nothing planted in the folder is written through, one run at a time holds it, and
    the paths are Linux paths."""

    def test_links_planted_in_the_tree_are_never_followed(self):
        self.native_only()
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        victims = {}
        os.makedirs(os.path.join(self.out, "2", "1"))
        # The fixed temporary name of earlier versions, and the old write probe.
        for name in ("2/1/1.png.part", ".vexlor-cli-probe", "2/1/2.png.1-0.part"):
            victim = os.path.join(outside, name.replace("/", "_"))
            with open(victim, "wb") as f:
                f.write(b"precious")
            os.symlink(victim, os.path.join(self.out, name))
            victims[victim] = b"precious"
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "2", "--url", self.server.url(), "--out",
                           cli_path(self.out), "--quiet", "--no-skip")
        self.assertEqual(run.code, 0, run.err)
        for victim, content in victims.items():
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), content, victim)
        found = {k: v for k, v in tree(self.out).items() if not k.endswith(".part") and not k.startswith(".")}
        self.assert_valid_tiles(found, [key(2, x, y) for x in (1, 2) for y in (1, 2)])

    def test_a_lock_that_is_a_link_is_refused(self):
        self.native_only()
        victim = os.path.join(self.work, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        os.makedirs(self.out)
        os.symlink(victim, os.path.join(self.out, ".vexlor-cli.lock"))
        run = self.run_cli("--bbox", "-20,-20,20,20", "--zoom", "2", "--url", self.server.url(), "--out",
                           cli_path(self.out), "--quiet")
        self.assertEqual(run.code, 2, run.err)
        # The folder is writable: the message names what is in the way.
        self.assertEqual(run.err.strip(), f"vexlor-cli: cannot lock {self.out}: "
                         f"{os.path.join(self.out, '.vexlor-cli.lock')} is a symbolic link, not a file")
        self.assertEqual(self.server.requests(), [])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")

    def test_a_second_run_on_the_folder_is_refused_and_a_killed_ones_lock_is_not(self):
        area = ["--center", "47.5,19.05", "--radius", "80", "--zoom", "10", "--out", cli_path(self.out), "--quiet"]
        first = start_cli(area + ["--url", self.server.url("slow/3000/"), "--connections", "1"], self.work,
                          name="first-")
        try:
            deadline = time.monotonic() + 30
            while not self.server.requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            other = self.server.url().replace(self.server.prefix, "mix/0/second-" + self.token + "/")
            second = self.run_cli(*area, "--url", other, limit=30)
            self.assertEqual(second.code, 2, second.err)
            lines = second.err.strip().splitlines()
            self.assertEqual(len(lines), 1, second.err)
            if not OPTIONS.wine:
                self.assertIn(f"another vexlor-cli (process {first.pid}) is writing into", lines[0])
            self.assertFalse([line for line in read_lines(self.server.log, self.server.log_start)
                              if "second-" + self.token in line])
        finally:
            first.kill()
            finish_cli(first)
        # The killed run's lock stops nobody: the next run finishes the set.
        run = self.run_cli(*area, "--url", self.server.url(), "--json")
        self.assertEqual(run.code, 0, run.err)
        found = tree(self.out)
        self.assertEqual(sorted(k for k in found if k.startswith(".")), [])
        self.assertEqual(run.summary()["stored"] + run.summary()["skipped"], run.summary()["tiles"])
        self.assert_valid_tiles(found, list(found))

    def test_a_lock_file_nobody_holds_does_not_block(self):
        # What a run that ended without letting go may leave: a file with a process id.
        os.makedirs(self.out)
        with open(os.path.join(self.out, ".vexlor-cli.lock"), "wb") as f:
            f.write(b"999999999\n")
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url(), "--out",
                           cli_path(self.out), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(sorted(tree(self.out)), ["0/0/0"])

    def test_runs_started_together_never_mix_their_bodies(self):
        # The same tiles from two runs, as bodies of different lengths; started at the same
        # moment, again and again. Whoever wins, every tile is one whole body of one run.
        bodies = {"a": 3000, "b": 5000}
        for attempt in range(12):
            shutil.rmtree(self.out, ignore_errors=True)
            procs = [start_cli(["--bbox", "-20,-20,20,20", "--zoom", "2", "--url",
                                self.server.url(f"slow/40000/padded/{n}/"), "--out", cli_path(self.out),
                                "--quiet", "--no-skip", "--connections", "8"], self.work, name=f"{name}-")
                     for name, n in bodies.items()]
            runs = [finish_cli(p) for p in procs]
            codes = sorted(r.code for r in runs)
            self.assertIn(codes, ([0, 0], [0, 2]), [(r.code, r.err, r.out) for r in runs])
            found = tree(self.out)
            self.assertEqual(sorted(found), [key(2, x, y) for x in (1, 2) for y in (1, 2)], attempt)
            for k, data in found.items():
                z, x, y = (int(v) for v in k.split("/"))
                self.assertIn(data, [tileserver.padded_tile(tileserver.make_tile(z, x, y), n)
                                     for n in bodies.values()], k)

    def test_a_backslash_is_part_of_a_linux_folder_name(self):
        self.native_only()
        out = os.path.join(self.work, "a\\b")
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url(), "--out", out,
                           "--quiet")
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.isfile(os.path.join(out, "0", "0", "0.png")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "a")))


def hold_writer_lock(path):
    """Opens path and holds the lock that a writer holds on its temporary file (a POSIX
    record lock on the byte at 2^62, as wine takes it for the Windows build) until the
    returned file is closed: a writer of another program that still runs."""
    f = open(path, "r+b")
    fcntl.lockf(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1 << 62, os.SEEK_SET)
    return f


class TempFiles(Case):
    """A temporary file is taken away only when its writer is gone (nobody holds its lock),
    never through a link planted at its name; a read-only tile is never replaced."""

    AREA = ["--bbox", "-20,-20,20,20", "--zoom", "2"]
    TILES = [key(2, x, y) for x in (1, 2) for y in (1, 2)]

    def plant_links(self):
        """Links at the temporary names of the tiles of column 2/1, to victims outside."""
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside, exist_ok=True)
        os.makedirs(os.path.join(self.out, "2", "1"), exist_ok=True)
        victims = {}
        for name in ("2/1/1.png.part", "2/1/2.png.999999-3.part"):
            victim = os.path.join(outside, name.replace("/", "_"))
            with open(victim, "wb") as f:
                f.write(b"precious")
            link = os.path.join(self.out, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(victim, link)
            victims[victim] = b"precious"
        return victims

    def test_links_at_temporary_names_never_lead_to_a_removal_outside(self):
        for skip in ([], ["--no-skip"]):
            with self.subTest(skip=skip):
                victims = self.plant_links()
                run = self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(self.out), "--quiet",
                                   *skip)
                self.assertEqual(run.code, 0, run.err)
                for victim, content in victims.items():
                    self.assertTrue(os.path.isfile(victim), victim)
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), content, victim)
                found = {k: v for k, v in tree(self.out).items() if not k.endswith(".part")}
                self.assert_valid_tiles(found, self.TILES)

    def test_a_live_writers_temporary_file_stays_and_a_gone_ones_goes(self):
        column = os.path.join(self.out, "2", "1")
        os.makedirs(column)
        live, gone = os.path.join(column, "1.png.999999999-7.part"), os.path.join(column, "2.png.999999999-8.part")
        for path in (live, gone):
            with open(path, "wb") as f:
                f.write(b"\x89PNG half")
        holder = hold_writer_lock(live)
        try:
            run = self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(self.out), "--quiet")
            self.assertEqual(run.code, 0, run.err)
            with open(live, "rb") as f:
                self.assertEqual(f.read(), b"\x89PNG half")
        finally:
            holder.close()
        self.assertFalse(os.path.lexists(gone))
        self.assert_valid_tiles({k: v for k, v in tree(self.out).items() if not k.endswith(".part")}, self.TILES)
        # Once let go, the next run takes it away.
        self.assertEqual(self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(self.out),
                                      "--quiet").code, 0)
        self.assertFalse(os.path.lexists(live))

    def test_a_read_only_tile_is_never_replaced(self):
        self.assertEqual(self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(self.out),
                                      "--quiet").code, 0)
        valid = os.path.join(self.out, "2", "1", "1.png")
        damaged = os.path.join(self.out, "2", "2", "2.png")
        with open(damaged, "wb") as f:
            f.write(b"\x89PNG cut")
        for path in (valid, damaged):
            os.chmod(path, 0o444)
        before = tree(self.out)
        # Skip on: the valid one is skipped as ever; the damaged one would be repaired, and fails.
        for skip, failed in (([], ["2/2/2"]), (["--no-skip"], ["2/1/1", "2/2/2"])):
            with self.subTest(skip=skip):
                run = self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(self.out), "--json",
                                   *skip)
                self.assertEqual(run.code, 1, run.err)
                reasons = {t["tile"]: t.get("reason") for t in run.tiles() if t["outcome"] == "failed"}
                self.assertEqual(reasons, {k: "read-only" for k in failed})
                self.assertEqual(run.summary()["failed"], len(failed))
                after = tree(self.out)
                for path, k in ((valid, "2/1/1"), (damaged, "2/2/2")):
                    self.assertEqual(after[k], before[k], k)
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o444, k)
                self.assertFalse([k for k in after if k.endswith(".part")])

    def test_a_pmtiles_write_whose_writer_is_gone_leaves_no_temporary_file(self):
        archive = os.path.join(self.work, "area.pmtiles")
        gone, live = archive + ".999999999-1.part", archive + ".999999999-2.part"
        for path in (gone, live):
            with open(path, "wb") as f:
                f.write(b"PMTiles" + bytes(4096))
        holder = hold_writer_lock(live)
        try:
            run = self.run_cli(*self.AREA, "--url", self.server.url(), "--out", cli_path(archive), "--quiet")
            self.assertEqual(run.code, 0, run.err)
            self.assertFalse(os.path.lexists(gone))
            self.assertTrue(os.path.isfile(live))
        finally:
            holder.close()
        self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("area")),
                         ["area.pmtiles", "area.pmtiles.999999999-2.part", "area.pmtiles.index"])


class CrossLock(Case):
    """vexlor-cli.exe under wine and the native vexlor-cli on one folder: one writes at a time,
    whichever started first, and a killed one's lock stops neither."""

    def test_the_exe_and_the_native_program_exclude_each_other(self):
        if not OPTIONS.wine or not OPTIONS.native_cli or not os.path.exists(OPTIONS.native_cli):
            self.skipTest("needs vexlor-cli.exe under wine and the native vexlor-cli (--native-cli)")
        area = ["--center", "47.5,19.05", "--radius", "80", "--zoom", "10", "--quiet"]
        native = [OPTIONS.native_cli]
        for holder_native in (False, True):
            with self.subTest("native holds" if holder_native else "exe holds"):
                out = os.path.join(self.work, "native-first" if holder_native else "exe-first")
                hold_out = out if holder_native else cli_path(out)
                other_out = cli_path(out) if holder_native else out
                hold_args = area + ["--url", self.server.url("slow/3000/"), "--connections", "1", "--out", hold_out]
                err = open(os.path.join(self.work, "holder-err"), "wb")
                holder = subprocess.Popen((native if holder_native else [OPTIONS.wine, OPTIONS.cli]) + hold_args,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                try:
                    deadline = time.monotonic() + 30
                    while not os.path.exists(os.path.join(out, ".vexlor-cli.lock")) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    time.sleep(0.5)
                    args = area + ["--url", self.server.url(), "--out", other_out]
                    other = subprocess.run(([OPTIONS.wine, OPTIONS.cli] if holder_native else native) + args,
                                           stdin=subprocess.DEVNULL, capture_output=not holder_native, timeout=60)
                    code = other.returncode
                    text = (other.stderr or b"").decode("utf-8", "replace")
                    self.assertEqual(code, 2, text)
                    if not holder_native:
                        self.assertRegex(text, r"another vexlor-cli \(process \d+\) is writing into")
                finally:
                    holder.kill()
                    holder.wait(30)
                    err.close()
                # The killed holder's lock stops neither program.
                for prog, where in ((native, out), ([OPTIONS.wine, OPTIONS.cli], cli_path(out))):
                    done = run_cli_with(prog, ["--bbox", "10,10,11,11", "--zoom", "0", "--quiet", "--url",
                                               self.server.url(), "--out", where], self.work)
                    self.assertEqual(done.code, 0, done.err)


class Fifos(Case):
    """A FIFO planted where the run opens a file ends the run at once, with a message that names
    it; the open never waits for the FIFO's other end."""

    def test_a_fifo_in_the_tree_ends_the_run_and_is_named(self):
        tile = ["--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url()]
        rows = [
            # (what, where the FIFO is, --out below the case's folder, exit code)
            ("the folder's lock", ".vexlor-cli.lock", "", 2),
            ("a tile", "0/0/0.png", "", 1),
            ("a column folder", "0/0", "", 1),
            ("an index column", ".vexlor-cli-index/0/0", "", 1),
            ("an archive's lock", "area.pmtiles.lock", "area.pmtiles", 2),
            ("a column of an archive's index", "area.pmtiles.index/0/0", "area.pmtiles", 1),
        ]
        for n, (what, fifo, archive, code) in enumerate(rows):
            with self.subTest(what):
                root = os.path.join(self.work, f"t{n}")
                planted = os.path.join(root, fifo)
                os.makedirs(os.path.dirname(planted), exist_ok=True)
                os.mkfifo(planted)
                out = os.path.join(root, archive) if archive else root
                run = self.run_cli(*tile, "--out", cli_path(out), "--quiet", limit=60)
                self.assertEqual(run.code, code, run.err)
                self.assertIn(cli_path(planted) + " is a FIFO, not a", run.err)
                self.assertNotIn("(no answer)", run.err)
                self.assertTrue(stat.S_ISFIFO(os.lstat(planted).st_mode), "the FIFO stays as it was")


class Permanent(Case):
    """What no retry can cure is one request, then a failed tile."""

    def test_most_tiles_failing_alike_is_said_while_the_run_goes(self):
        # 42 tiles, each answered 404; the run is held at 10 requests a second,
        # so the word comes seconds before the run ends.
        proc = start_cli(["--center", "47.5,19.05", "--radius", "100", "--zoom", "10", "--url",
                          self.server.url("status/404/"), "--out", cli_path(self.out), "--max-rate", "10"], self.work)
        told = "most tiles answer HTTP 404: is the URL template right? (first: " + self.server.url("status/404/")
        err_path = os.path.join(self.work, "stderr")
        started = time.monotonic()
        while time.monotonic() - started < 30 and told not in open(err_path, errors="replace").read():
            time.sleep(0.05)
        self.assertIsNone(proc.poll(), "the run ended before it said so")
        run = finish_cli(proc)
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(run.err.count("most tiles"), 1, run.err)
        self.assertIn("first failed: " + self.server.url("status/404/"), run.out)

    def test_a_redirect_to_another_scheme_is_one_request(self):
        for zoom, scheme in enumerate(("ftp", "file", "dict", "gopher")):
            with self.subTest(scheme=scheme):
                run = self.run_cli("--bbox", "10,10,11,11", "--zoom", str(zoom), "--url",
                                   self.server.url(f"redirect-scheme/{scheme}/"), "--out", cli_path(self.out),
                                   "--json", "--retries", "3", "--retry-wait", "0.1")
                self.assertEqual(run.code, 1, run.err)
                tiles = run.tiles()
                self.assertEqual([(t["outcome"], t["reason"], t["attempts"]) for t in tiles],
                                 [("failed", "redirect-not-http", 1)])
                self.assertEqual(run.summary()["retries"], 0)

    def test_redirects_elsewhere_do_not_stop_the_run_as_a_server_gone(self):
        run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "3", "--url", self.server.url("redirect-scheme/ftp/"),
                           "--out", cli_path(self.out), "--json", "--retry-wait", "0.1")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(len(run.tiles()), 64)
        self.assertNotIn("no answer from", run.err)
        self.assertEqual(run.summary()["not_done"], 0)

    def test_a_body_announced_over_the_cap_is_not_read_nor_retried(self):
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url",
                           self.server.url("announce/1000000000000/"), "--out", cli_path(self.out), "--json",
                           "--retry-wait", "0.1")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual([(t["outcome"], t["reason"], t["attempts"]) for t in run.tiles()], [("failed", "too-large", 1)])
        self.assertEqual(len(self.server.requests()), 1)

    def test_the_body_cap_is_16_mib_exactly(self):
        cap = 16 * 1024 * 1024
        for zoom, size, outcome in ((0, cap, "stored"), (1, cap + 1, "failed")):
            with self.subTest(size=size):
                run = self.run_cli("--bbox", "10,10,11,11", "--zoom", str(zoom), "--url",
                                   self.server.url(f"padded/{size}/"), "--out", cli_path(self.out), "--json",
                                   "--retry-wait", "0.1", limit=120)
                tiles = run.tiles()
                self.assertEqual([(t["outcome"], t["attempts"]) for t in tiles], [(outcome, 1)], run.err)
                t = tiles[0]
                path = os.path.join(self.out, str(t["z"]), str(t["x"]), f"{t['y']}.png")
                if outcome == "stored":
                    self.assertEqual(os.path.getsize(path), cap)
                else:
                    self.assertEqual(t["reason"], "too-large")
                    self.assertFalse(os.path.exists(path))


class Retries(Case):
    """Retries as many as asked, the attempts told, and the two stops of a run that waits."""

    def test_as_many_retries_as_asked_and_the_attempts_counted(self):
        for zoom, retries in ((0, 0), (1, 2)):
            with self.subTest(retries=retries):
                run = self.run_cli("--bbox", "10,10,11,11", "--zoom", str(zoom), "--url",
                                   self.server.url("status/500/"), "--out", cli_path(self.out), "--json",
                                   "--retries", str(retries), "--retry-wait", "0.05")
                self.assertEqual(run.code, 1, run.err)
                t = run.tiles()[0]
                self.assertEqual((t["outcome"], t["reason"], t["attempts"]), ("failed", "http-500", retries + 1))
                self.assertEqual(self.requests_of(f"/status/500/{t['tile']}.png"), retries + 1)
                self.assertEqual(run.summary()["retries"], retries)

    def test_a_stored_tile_tells_its_attempts(self):
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("first/2/cut/100/"),
                           "--out", cli_path(self.out), "--json", "--retry-wait", "0.05")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual([(t["outcome"], t["attempts"]) for t in run.tiles()], [("stored", 3)])

    def test_the_environment_shortens_no_limit(self):
        # Names the test programs once read: the shipped program reads no such switch,
        # so a tile that takes 2 s stays within --timeout 20.
        env = {"VEXLOR_HTTP_TIMEOUT_SECONDS": "1", "VEXLOR_HTTP_DEADLINE_SECONDS": "1"}
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("stall/2/"), "--out",
                           cli_path(self.out), "--json", "--timeout", "20", "--retries", "0", env=env)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual([(t["outcome"], t["attempts"]) for t in run.tiles()], [("stored", 1)])

    def test_a_server_that_is_gone_stops_the_run_after_20_tiles(self):
        # The first tile is answered, then every connection is reset. One
        # connection makes the count exact.
        for connections, most in [("1", 20), ("2", 22)]:
            run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "4", "--url",
                               self.server.url("except/4/0/0/reset/"), "--out", cli_path(self.out), "--json",
                               "--retries", "0", "--connections", connections)
            self.assertEqual(run.code, 1, run.err)
            self.assertIn(f"no answer from 127.0.0.1:{self.server.port} for 20 tiles in a row", run.err)
            failed = [t for t in run.tiles() if t["outcome"] == "failed"]
            self.assertGreaterEqual(len(failed), 20)
            self.assertLessEqual(len(failed), most)
            self.assertEqual(run.summary()["not_done"], 256 - 1 - len(failed))

    def test_a_server_that_was_never_there_is_told_in_seconds(self):
        import socket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        cases = [
            # A port nothing listens on: every request is refused.
            (f"http://127.0.0.1:{closed}/", f"127.0.0.1:{closed} refuses connections", False),
        ]
        # A name that no resolver knows, in a network of its own (which the
        # wine tier cannot give the exe).
        if not OPTIONS.wine:
            cases.append(("http://no-such-tile-host.invalid:8080/", "cannot resolve no-such-tile-host.invalid", True))
        for url, told, isolated in cases:
            run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "4", "--url", url, "--out", cli_path(self.out),
                               "--json", "--retry-wait", "0.2", isolated=isolated)
            with self.subTest(url=url):
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(told, run.err)
                self.assertNotIn("no answer from", run.err)
                # One tile's retries (0.2 + 0.4 + 0.8 s), not twenty tiles'.
                self.assertLess(run.seconds, 10)
                self.assertLessEqual(len([t for t in run.tiles() if t["outcome"] == "failed"]), 2)

    def test_an_answer_between_silent_tiles_starts_the_count_again(self):
        # Four tiles in five get no answer, but never twenty in a row: the
        # server is there, and the run goes to its end.
        run = self.run_cli("--bbox", "-180,-85,180,85", "--zoom", "4", "--url", self.server.url("reset-but-rows/5/"),
                           "--out", cli_path(self.out), "--json", "--retries", "0", "--connections", "1")
        self.assertEqual(run.code, 1, run.err)
        self.assertNotIn("no answer from", run.err)
        outcomes = [t["outcome"] for t in run.tiles()]
        self.assertEqual((outcomes.count("stored"), outcomes.count("failed")), (16 * 4, 256 - 16 * 4))
        self.assertEqual(run.summary()["not_done"], 0)

    def test_a_304_to_a_question_not_asked_is_no_tile(self):
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("status/304/"),
                           "--out", cli_path(self.out), "--json", "--retries", "0")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual([t["outcome"] for t in run.tiles()], ["failed"])
        self.assertEqual(tree(self.out), {})

    def test_the_timeout_ends_a_dripping_request_in_time(self):
        # The body comes a byte every half second: only --timeout ends it.
        run = self.run_cli("--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("drip-body/500/"),
                           "--out", cli_path(self.out), "--json", "--timeout", "1", "--retries", "0")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual([(t["outcome"], t["reason"]) for t in run.tiles()], [("failed", "timeout")])
        # The watch looks every 50 ms; a start-up of the program is allowed for.
        self.assertLess(run.seconds, 2.5)


class Signals(Case):
    """An interrupt at any moment ends the run as one; a closed pipe ends it quietly."""

    def check_interrupted(self, run, sig):
        code = {signal.SIGINT: 130, signal.SIGTERM: 143}[sig]
        self.assertEqual(run.code, code, run.err)
        self.assertRegex(run.out, r"interrupted with \d+ tiles not done")
        done = re.match(r"(\d+) tiles: (\d+) stored, (\d+) repaired, (\d+) skipped, (\d+) failed", run.out)
        self.assertIsNotNone(done, run.out)
        tiles, stored, repaired, skipped, failed = (int(v) for v in done.groups())
        not_done = int(re.search(r"interrupted with (\d+) tiles", run.out).group(1))
        self.assertEqual(not_done, tiles - stored - repaired - skipped - failed)

    def test_an_interrupt_during_the_last_tiles(self):
        import random
        rng = random.Random(self.token)
        for attempt in range(12):
            sig = (signal.SIGINT, signal.SIGTERM)[attempt % 2]
            shutil.rmtree(self.out, ignore_errors=True)
            # Four tiles at once, each trickling in over about a quarter of a second.
            proc = start_cli(["--bbox", "-20,-20,20,20", "--zoom", "1", "--url", self.server.url("slow/5000/"),
                              "--out", cli_path(self.out), "--connections", "4", "--no-skip"], self.work)
            time.sleep(0.1 + rng.random() * 0.5)
            ended_first = proc.poll() is not None
            if not ended_first:
                proc.send_signal(sig)
            run = finish_cli(proc, 30)
            with self.subTest(attempt=attempt, signal=sig.name):
                if ended_first or run.code == 0:
                    # Done before the signal was seen: then the summary says so.
                    self.assertEqual(run.code, 0, run.err)
                    self.assertNotIn("interrupted", run.out)
                    self.assertRegex(run.out, r"^4 tiles: 4 stored")
                else:
                    self.check_interrupted(run, sig)
                found = {k: v for k, v in tree(self.out).items() if not k.startswith(".")}
                self.assertFalse([k for k in found if k.endswith(".part")])
                self.assert_valid_tiles(found, list(found))

    def test_an_interrupt_during_a_pause_the_server_asked_for(self):
        proc = start_cli(["--bbox", "10,10,11,11", "--zoom", "0", "--url", self.server.url("unavailable/60/"),
                          "--out", cli_path(self.out)], self.work)
        deadline = time.monotonic() + 30
        while not self.server.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        run = finish_cli(proc, 10)
        self.check_interrupted(run, signal.SIGINT)
        self.assertLess(run.seconds, 10)

    def test_a_closed_pipe_ends_the_run_quietly_with_the_summary_on_stderr(self):
        self.native_only()
        err = open(os.path.join(self.work, "stderr"), "wb")
        proc = subprocess.Popen(command(["--center", "47.5,19.05", "--radius", "80", "--zoom", "10", "--url",
                                         self.server.url("slow/20000/"), "--out", cli_path(self.out), "--json",
                                         "--connections", "1"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        first = proc.stdout.readline()
        self.assertEqual(json.loads(first)["type"], "tile")
        proc.stdout.close()  # as head does once it has its lines
        code = proc.wait(30)
        err.close()
        with open(os.path.join(self.work, "stderr"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        self.assertEqual(code, 141, text)
        self.assertRegex(text, r"vexlor-cli: \d+ tiles: \d+ stored, 0 repaired, 0 skipped, 0 failed")
        self.assertNotIn("Traceback", text)
        found = {k: v for k, v in tree(self.out).items() if not k.startswith(".")}
        self.assert_valid_tiles(found, list(found))


class Formats(Case):
    """--accept: JPEG and WebP tiles made by the test server's encoders, told by their bytes
    under .png URLs, checked whole and stored as served into the tree and the archives."""

    AREA = ["--bbox", "10,45,14,48", "--zoom", "6"]  # 2 x 2 tiles
    EXTENSION = {"png": ".png", "jpeg": ".jpg", "jpeg-progressive": ".jpg", "webp": ".webp",
                 "webp-lossless": ".webp", "webp-alpha": ".webp"}
    FORMAT = {"png": "png", "jpeg": "jpeg", "jpeg-progressive": "jpeg", "webp": "webp", "webp-lossless": "webp",
              "webp-alpha": "webp"}

    def any(self):
        # Every format the platform checks: --accept any asks for WebP too, which the
        # Windows build refuses at the start where no WebP codec is installed.
        return "png,jpeg" if OPTIONS.wine else "any"

    def kinds(self):
        # The Windows build checks WebP only where its codec is installed; wine has none.
        return ["jpeg", "jpeg-progressive"] if OPTIONS.wine else list(self.EXTENSION)

    def keys(self):
        return sorted(bbox_tiles((10, 45, 14, 48), [6]))

    def served(self, kind, k):
        z, x, y = (int(v) for v in k.split("/"))
        return tileserver.encoded_tile(kind, z, x, y)

    def fetch(self, segments, out, *extra):
        return self.run_cli(*self.AREA, "--url", self.server.url(segments), "--out", cli_path(out), "--json", *extra)

    def told(self, segments, out, *extra):
        """What a run without --json tells: the summary names the first failure in words."""
        run = self.run_cli(*self.AREA, "--url", self.server.url(segments), "--out", cli_path(out), *extra)
        return run.out + run.err

    def test_each_format_is_stored_as_served_into_the_tree(self):
        keys = self.keys()
        self.assertEqual(len(keys), 4)
        for kind in self.kinds():
            out = os.path.join(self.work, kind)
            run = self.fetch(f"as/{kind}/", out, "--accept", self.any())
            self.assertEqual(run.code, 0, (kind, run.err))
            ext = self.EXTENSION[kind]
            expected = {k + ext: self.served(kind, k) for k in keys}
            if ext == ".png":
                expected = {k: v for k, v in ((k, self.served(kind, k)) for k in keys)}
            self.assertEqual(tree(out), expected, kind)
            self.assertEqual({t["format"] for t in run.tiles()}, {self.FORMAT[kind]}, kind)
            self.assertTrue(all(t["path"].endswith(ext) for t in run.tiles()), kind)
            self.assertEqual(run.summary()["formats"], {self.FORMAT[kind]: 4}, kind)

    def test_damaged_bodies_are_refused_and_the_old_tile_kept(self):
        keys = self.keys()
        for kind in ["png", "jpeg"] + ([] if OPTIONS.wine else ["webp", "webp-lossless"]):
            out = os.path.join(self.work, kind)
            self.assertEqual(self.fetch(f"as/{kind}/", out, "--accept", self.any()).code, 0, kind)
            before = tree(out)
            for how in ("cut", "flip", "marker", "zero"):
                run = self.fetch(f"as/{kind}/damage/{how}/", out, "--accept", self.any(), "--no-skip", "--retries", "0")
                self.assertEqual(run.code, 1, (kind, how, run.err))
                self.assertEqual(run.summary()["failed"], 4, (kind, how))
                reasons = {t["reason"] for t in run.tiles()}
                self.assertEqual(len(reasons), 1, (kind, how, reasons))
                reason = reasons.pop()
                if how == "zero":
                    self.assertEqual(reason, "empty-body")
                elif how == "marker" and kind == "png":
                    self.assertTrue(reason.startswith("invalid-png-"), reason)
                else:
                    self.assertTrue(reason.startswith("invalid-" + self.FORMAT[kind] + "-"), (kind, how, reason))
                self.assertEqual(tree(out), before, (kind, how))

    def test_a_format_not_taken_is_a_content_error_that_names_it(self):
        cases = [("jpeg", [], "jpeg-body", "a JPEG tile; add --accept jpeg or --to png"),
                 ("png", ["--accept", "jpeg"], "png-body", "a PNG tile; add --accept png")]
        if not OPTIONS.wine:
            cases.append(("webp", ["--accept", "png,jpeg"], "webp-body", "a WebP tile; add --accept webp or --to png"))
        for kind, accept, reason, words in cases:
            out = os.path.join(self.work, kind)
            run = self.fetch(f"as/{kind}/", out, *accept)
            self.assertEqual(run.code, 1, run.err)
            self.assertEqual({t["reason"] for t in run.tiles()}, {reason})
            self.assertIn(words, self.told(f"as/{kind}/", out, *accept))
            self.assertEqual({k: v for k, v in tree(out).items() if not k.endswith(".lock")}, {})

    def test_a_tile_whose_format_changed_replaces_its_file(self):
        keys = self.keys()
        self.assertEqual(self.fetch("as/png/", self.out, "--accept", self.any()).code, 0)
        run = self.fetch("as/jpeg/", self.out, "--accept", self.any(), "--no-skip")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(tree(self.out), {k + ".jpg": self.served("jpeg", k) for k in keys})
        # The skip finds the .jpg files under any accepted format, and asks for nothing.
        self.server.log_start = file_size(self.server.log)
        run = self.fetch("as/jpeg/", self.out, "--accept", "png,jpeg")
        self.assertEqual((run.code, run.summary()["skipped"]), (0, 4), run.err)
        self.assertEqual(self.server.requests(), [])
        # A damaged .jpg is repaired.
        with open(os.path.join(self.out, *keys[0].split("/")) + ".jpg", "r+b") as f:
            f.truncate(100)
        run = self.fetch("as/jpeg/", self.out, "--accept", "jpeg")
        self.assertEqual((run.code, run.summary()["repaired"]), (0, 1), run.err)
        self.assertEqual(tree(self.out), {k + ".jpg": self.served("jpeg", k) for k in keys})

    def test_each_archive_holds_one_format_read_back_from_outside(self):
        keys = self.keys()
        suffixes = [".pmtiles"] + ([] if OPTIONS.wine else [".mbtiles"])
        kinds = ["jpeg"] + ([] if OPTIONS.wine else ["webp-alpha"])
        for kind in kinds:
            for suffix in suffixes:
                archive = os.path.join(self.work, kind + suffix)
                run = self.fetch(f"as/{kind}/", archive, "--accept", self.any())
                self.assertEqual(run.code, 0, (kind, suffix, run.err))
                if suffix == ".mbtiles":
                    found = mbtiles_tiles(archive)
                    con = sqlite3.connect(archive)
                    try:
                        meta = dict(con.execute("SELECT name, value FROM metadata").fetchall())
                    finally:
                        con.close()
                    self.assertEqual(meta["format"], {"jpeg": "jpg", "webp-alpha": "webp"}[kind])
                else:
                    header, _, found = pmtiles_read(self, archive, keys)
                    self.assertEqual(header["tileType"], {"jpeg": 3, "webp-alpha": 4}[kind])
                self.assertEqual(found, {k: self.served(kind, k) for k in keys}, (kind, suffix))
                # A second format: those tiles fail, and what the archive holds stays.
                run = self.fetch("as/png/", archive, "--accept", self.any(), "--no-skip")
                self.assertEqual(run.code, 1, run.err)
                held = {"jpeg": "jpeg", "webp-alpha": "webp"}[kind]
                self.assertEqual({t["reason"] for t in run.tiles()}, {f"archive-holds-{held}-not-png"})
                self.assertIn(f"the archive holds {'JPEG' if held == 'jpeg' else 'WebP'}; this tile is PNG",
                              self.told("as/png/", archive, "--accept", self.any(), "--no-skip"))
                if suffix == ".mbtiles":
                    found = mbtiles_tiles(archive)
                else:
                    _, _, found = pmtiles_read(self, archive, keys)
                self.assertEqual(found, {k: self.served(kind, k) for k in keys}, (kind, suffix))

    def test_a_format_the_platform_cannot_check_is_refused_at_the_start(self):
        run = self.fetch("as/webp/", self.out, "--accept", "webp")
        if not OPTIONS.wine:
            self.assertEqual(run.code, 0, run.err)
            return
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("WebP tiles cannot be checked on Windows", run.err)
        self.assertEqual(self.server.requests(), [])

    def test_accept_lists_that_do_not_read_are_usage_errors(self):
        for value in ["jpg", "png,", "png,png", "", "PNG"]:
            run = self.fetch("as/png/", self.out, "--accept", value)
            self.assertEqual(run.code, 2, value)
            self.assertIn("--accept", run.err)
        self.assertEqual(self.server.requests(), [])


def pil_python():
    """A Python that has PIL (Debian's python3-pil), or None."""
    return python_with("PIL.Image")


# The reference decode, run by a Python with PIL: for each pair [source, stored] of files, the
# stored file's format, its colour count (None above 256) and its pixels against the source's,
# both as 8-bit RGBA: the largest difference of a sample and the PSNR (None when identical).
PIL_COMPARE = r"""
import json, math, sys
from PIL import Image
out = []
for source, stored in json.load(sys.stdin):
    a = Image.open(source)
    b = Image.open(stored)
    fmt = b.format
    a, b = a.convert("RGBA"), b.convert("RGBA")
    if a.size != b.size:
        out.append({"format": fmt, "size": [a.size, b.size]})
        continue
    pa, pb = a.tobytes(), b.tobytes()
    worst = max((abs(x - y) for x, y in zip(pa, pb)), default=0)
    se = sum((x - y) * (x - y) for x, y in zip(pa, pb))
    psnr = None if se == 0 else 10 * math.log10(255 * 255 * len(pa) / se)
    colours = b.getcolors(256)
    out.append({"format": fmt, "worst": worst, "psnr": psnr, "colours": None if colours is None else len(colours)})
json.dump(out, sys.stdout)
"""


class Conversion(Case):
    """--to png, --optimize and --colors: what is stored against an independent decode of what
    was served (PIL), into the tree and the archives; --cluster: the space on the card."""

    AREA = Formats.AREA  # 2 x 2 tiles
    # The largest sample difference from PIL's decode of the served tile that a tile made by
    # --to png may show natively, where both decode with the same exact IDCT (0 seen).
    NEAR = 2
    # Under wine the system's JPEG decoder smooths neither chroma nor IDCT as PIL's does:
    # samples differ by up to 52 at the glyphs' edges, the worst tile at 39.7 dB PSNR. Its
    # bound is the PSNR, with 2 dB to spare.
    WINE_PSNR = 37.7

    def setUp(self):
        super().setUp()
        self.pil = pil_python()
        if self.pil is None:
            self.skipTest("python3-pil is not installed (apt-get install python3-pil)")

    keys = Formats.keys
    served = Formats.served
    fetch = Formats.fetch
    told = Formats.told

    def kinds(self):
        return ["jpeg", "jpeg-progressive"] if OPTIONS.wine else ["jpeg", "jpeg-progressive", "webp", "webp-lossless",
                                                                  "webp-alpha"]

    def compare(self, pairs):
        """PIL_COMPARE of [(source bytes, stored bytes)]."""
        files = []
        for i, (source, stored) in enumerate(pairs):
            names = [os.path.join(self.work, f"cmp-{i}-{side}") for side in ("a", "b")]
            for name, data in zip(names, (source, stored)):
                with open(name, "wb") as f:
                    f.write(data)
            files.append(names)
        done = subprocess.run([self.pil, "-c", PIL_COMPARE], input=json.dumps(files), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def stored_of(self, out, keys):
        """The tiles of a tree, an MBTiles or a PMTiles file, {key: bytes}."""
        if out.endswith(".mbtiles"):
            return mbtiles_tiles(out)
        if out.endswith(".pmtiles"):
            return pmtiles_read(self, out, keys)[2]
        # tree() names the .png files without their ending.
        return {k: v for k, v in tree(out).items() if not k.startswith(".") and k != "metadata.json"}

    def outputs(self):
        return ["tiles", "area.pmtiles"] + ([] if OPTIONS.wine else ["area.mbtiles"])

    def test_to_png_stores_png_of_the_served_pixels_in_the_tree_and_the_archives(self):
        keys = self.keys()
        for kind in self.kinds():
            for name in self.outputs():
                out = os.path.join(self.work, kind + "-" + name)
                run = self.fetch(f"as/{kind}/", out, "--to", "png")
                self.assertEqual(run.code, 0, (kind, name, run.err))
                self.assertEqual(run.summary()["formats"], {"png": 4}, (kind, name))
                if name == "tiles":
                    # Only .png files in the tree (tree() names them without their ending).
                    self.assertEqual(sorted(k for k in tree(out) if not k.startswith(".") and k != "metadata.json"),
                                     keys, kind)
                elif name.endswith(".mbtiles"):
                    con = sqlite3.connect(out)
                    try:
                        self.assertEqual(con.execute("SELECT value FROM metadata WHERE name='format'").fetchone()[0],
                                         "png")
                    finally:
                        con.close()
                else:
                    self.assertEqual(pmtiles_read(self, out, keys)[0]["tileType"], 2)
                stored = self.stored_of(out, keys)
                self.assertEqual(sorted(stored), keys, (kind, name))
                found = self.compare([(self.served(kind, k), stored[k]) for k in keys])
                for k, f in zip(keys, found):
                    self.assertEqual(f["format"], "PNG", (kind, name, k))
                    if OPTIONS.wine:
                        self.assertGreaterEqual(f["psnr"] or math.inf, self.WINE_PSNR, (kind, name, k, f))
                    else:
                        self.assertLessEqual(f["worst"], self.NEAR, (kind, name, k, f))

    def test_a_png_tile_is_kept_as_served_and_a_damaged_tile_is_never_stored(self):
        keys = self.keys()
        run = self.fetch("as/png/", self.out, "--to", "png")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.stored_of(self.out, keys), {k: self.served("png", k) for k in keys})
        for how in ("cut", "flip", "marker"):
            out = os.path.join(self.work, how)
            run = self.fetch(f"as/jpeg/damage/{how}/", out, "--to", "png", "--retries", "0")
            self.assertEqual(run.code, 1, (how, run.err))
            self.assertTrue(all(t["reason"].startswith("invalid-jpeg-") for t in run.tiles()), run.tiles())
            self.assertEqual(self.stored_of(out, keys), {}, how)

    def test_optimize_keeps_every_pixel_and_never_grows_a_tile(self):
        keys = self.keys()
        # PNG tiles as served (palette ones), and PNG made of JPEG and lossless WebP pixels.
        for kind in ["png", "jpeg"] + ([] if OPTIONS.wine else ["webp-lossless"]):
            for name in self.outputs():
                out = os.path.join(self.work, kind + "-" + name)
                plain = os.path.join(self.work, kind + "-plain-" + name)
                run = self.fetch(f"as/{kind}/", out, "--to", "png", "--optimize")
                self.assertEqual(run.code, 0, (kind, run.err))
                stored = self.stored_of(out, keys)
                self.assertEqual(sorted(stored), keys)
                if kind == "png":
                    # Against the served file: the same pixels, never more bytes.
                    reference = {k: self.served(kind, k) for k in keys}
                else:
                    # Against the plain conversion of the same tiles.
                    self.assertEqual(self.fetch(f"as/{kind}/", plain, "--to", "png").code, 0)
                    reference = self.stored_of(plain, keys)
                found = self.compare([(reference[k], stored[k]) for k in keys])
                for k, f in zip(keys, found):
                    self.assertEqual((f["format"], f["worst"]), ("PNG", 0), (kind, name, k))
                    self.assertLessEqual(len(stored[k]), len(reference[k]), (kind, name, k))

    def test_colors_makes_a_palette_within_its_quality_bound_and_keeps_few_colours_exact(self):
        keys = self.keys()
        # The PSNR (dB, RGBA) against the pixels the quantizer was given, the plain --to png
        # of the same JPEG tiles (glyphs on flat colours, with the JPEG's ringing), measured
        # here: the worst of the four came to 44.0 dB at 16 colours, 48.8 at 64 and 54.5 at
        # 256 natively, and to 41.7, 46.8 and 52.0 under wine (whose decoder gives other
        # pixels); the bounds leave 2 dB below the lower.
        plain = os.path.join(self.work, "jpeg-plain")
        self.assertEqual(self.fetch("as/jpeg/", plain, "--to", "png").code, 0)
        given = self.stored_of(plain, keys)
        for colors, bound in ((16, 39.7), (64, 44.8), (256, 50.0)):
            out = os.path.join(self.work, f"jpeg-{colors}")
            run = self.fetch("as/jpeg/", out, "--to", "png", "--colors", str(colors))
            self.assertEqual(run.code, 0, run.err)
            stored = self.stored_of(out, keys)
            found = self.compare([(given[k], stored[k]) for k in keys])
            for k, f in zip(keys, found):
                self.assertEqual(f["format"], "PNG")
                self.assertIsNotNone(f["colours"], (colors, k))
                self.assertLessEqual(f["colours"], colors, (colors, k))
                self.assertGreaterEqual(f["psnr"], bound, (colors, k, f))
        # The served PNG tiles have 4 colours: with 8 they are kept as served; with 2 they are
        # quantized, and smaller.
        run = self.fetch("as/png/", self.out, "--colors", "8")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.stored_of(self.out, keys), {k: self.served("png", k) for k in keys})
        out = os.path.join(self.work, "two")
        self.assertEqual(self.fetch("as/png/", out, "--colors", "2").code, 0)
        stored = self.stored_of(out, keys)
        found = self.compare([(self.served("png", k), stored[k]) for k in keys])
        for k, f in zip(keys, found):
            self.assertLessEqual(f["colours"], 2, k)
            self.assertLess(len(stored[k]), len(self.served("png", k)), k)

    def test_a_converted_tile_keeps_the_validators_it_was_served_with(self):
        keys = self.keys()
        self.assertEqual(self.fetch("validators/as/jpeg/", self.out, "--to", "png").code, 0)
        before = tree(self.out)
        run = self.fetch("validators/as/jpeg/", self.out, "--to", "png", "--refresh")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.summary()["unchanged"], 4, run.summary())
        self.assertEqual({k: v for k, v in tree(self.out).items() if k.endswith(".png")},
                         {k: v for k, v in before.items() if k.endswith(".png")})

    def test_the_space_on_the_card_of_a_known_set(self):
        keys = self.keys()
        run = self.fetch("as/png/", self.out)
        self.assertEqual(run.code, 0, run.err)
        sizes = [len(self.served("png", k)) for k in keys]
        self.assertEqual(run.summary()["bytes"], sum(sizes))
        for cluster, given in ((32768, []), (512, ["--cluster", "512B"]), (4096, ["--cluster", "4KiB"]),
                               (1 << 20, ["--cluster", "1MiB"])):
            out = os.path.join(self.work, f"c{cluster}")
            run = self.fetch("as/png/", out, *given)
            self.assertEqual(run.code, 0, run.err)
            card = sum(-(-size // cluster) * cluster for size in sizes)
            self.assertEqual((run.summary()["card_bytes"], run.summary()["cluster"]), (card, cluster))
            text = self.told("as/png/", os.path.join(self.work, f"t{cluster}"), *given)
            unit = {32768: "32 KiB", 512: "512 B", 4096: "4 KiB", 1 << 20: "1 MiB"}[cluster]
            self.assertIn(f"on a card of {unit} clusters: ", text)
            # The dry run with every tile sampled measures the same, converted ones too.
            dry = self.run_cli(*self.AREA, "--url", self.server.url("as/jpeg/"), "--dry-run", "--json",
                               "--sample", "4", "--to", "png", *given)
            self.assertEqual(dry.code, 0, dry.err)
            total = [line for line in dry.json_lines() if line["type"] == "total"][0]
            real = os.path.join(self.work, f"j{cluster}")
            self.assertEqual(self.fetch("as/jpeg/", real, "--to", "png", *given).code, 0)
            made = [len(v) for v in self.stored_of(real, keys).values()]
            self.assertEqual(total["bytes_estimate"], sum(made))
            self.assertEqual((total["card_bytes_estimate"], total["cluster"]),
                             (sum(-(-size // cluster) * cluster for size in made), cluster))

    def test_conversion_options_that_do_not_read_are_usage_errors(self):
        cases = [(["--to", "jpeg"], "--to makes PNG tiles only"), (["--to", "PNG"], "--to makes PNG tiles only"),
                 (["--colors", "1"], "--colors wants 2 to 256"), (["--colors", "257"], "--colors wants 2 to 256"),
                 (["--colors", "x"], "--colors wants 2 to 256"), (["--cluster", "3000B"], "--cluster wants a power"),
                 (["--cluster", "256B"], "--cluster wants a power"), (["--cluster", "64MiB"], "--cluster wants a power"),
                 (["--cluster", "4096"], "--cluster wants a power"), (["--optimize=yes"], "--optimize takes no value")]
        for extra, said in cases:
            run = self.fetch("as/png/", self.out, *extra)
            self.assertEqual(run.code, 2, (extra, run.err))
            self.assertIn(said, run.err, extra)
        self.assertEqual(self.server.requests(), [])


# The reference of a tile baked of layers, run by a Python with PIL: for each
# [stored, base, [overlay or null, ...]] of files, the stored file's format and its largest
# sample difference from (a) the layers drawn in order by this script's own reading of the
# rule, straight alpha, each layer's result rounded to the nearest byte (half up), where a
# difference at an exact half is not counted, and (b) PIL's Image.alpha_composite of the
# same layers; and "drawn", whether the overlays changed the base at all.
PIL_COMPOSITE = r"""
import json, math, sys
from PIL import Image

def over(base, top):
    out = bytearray(base)
    halves = set()
    for i in range(0, len(out), 4):
        sa = top[i + 3] / 255
        if sa == 0:
            continue
        ba = out[i + 3] / 255
        a = sa + ba * (1 - sa)
        for c in range(3):
            v = (top[i + c] * sa + out[i + c] * ba * (1 - sa)) / a
            if abs(v - math.floor(v) - 0.5) < 1e-6:
                halves.add(i + c)
            out[i + c] = math.floor(v + 0.5)
        va = a * 255
        if abs(va - math.floor(va) - 0.5) < 1e-6:
            halves.add(i + 3)
        out[i + 3] = math.floor(va + 0.5)
    return bytes(out), halves

result = []
for stored, base, overlays in json.load(sys.stdin):
    s = Image.open(stored)
    fmt = s.format
    s = s.convert("RGBA").tobytes()
    b = Image.open(base).convert("RGBA")
    own, halves, pil = b.tobytes(), set(), b
    for o in overlays:
        if o is None:
            continue
        layer = Image.open(o).convert("RGBA")
        own, h = over(own, layer.tobytes())
        halves |= h
        pil = Image.alpha_composite(pil, layer)
    worst = max((abs(x - y) for i, (x, y) in enumerate(zip(s, own)) if i not in halves), default=0)
    worst_pil = max((abs(x - y) for x, y in zip(s, pil.tobytes())), default=0)
    result.append({"format": fmt, "worst": worst, "worst_pil": worst_pil, "drawn": own != b.tobytes()})
json.dump(result, sys.stdout)
"""


class Overlays(Case):
    """--overlay: each tile baked of its base and overlays, against an independent composite
    of the same layers (PIL); missing and clear overlays, failing ones, refresh per layer and
    the tile policy's count of every layer's requests."""

    AREA = Formats.AREA  # 2 x 2 tiles
    # PIL rounds its "over" by its own integer steps: a sample may differ from the exact
    # rule's nearest byte by this much.
    PIL_NEAR = 2

    def setUp(self):
        super().setUp()
        self.pil = pil_python()
        if self.pil is None:
            self.skipTest("python3-pil is not installed (apt-get install python3-pil)")

    keys = Formats.keys
    served = Formats.served

    def fetch(self, base, overlays, out, *extra):
        layers = []
        for segments in overlays:
            layers += ["--overlay", self.server.url(segments)]
        return self.run_cli(*self.AREA, "--url", self.server.url(base), *layers, "--out", cli_path(out), "--json",
                            *extra)

    def stored(self, out):
        return {k: v for k, v in tree(out).items() if not k.startswith(".") and k != "metadata.json"}

    def composite(self, cases):
        """PIL_COMPOSITE of [(stored bytes, base bytes, [overlay bytes or None])]."""
        files = []
        for i, (stored, base, overlays) in enumerate(cases):
            def put(name, data):
                path = os.path.join(self.work, f"ref-{i}-{name}")
                with open(path, "wb") as f:
                    f.write(data)
                return path
            files.append([put("stored", stored), put("base", base),
                          [None if o is None else put(f"o{n}", o) for n, o in enumerate(overlays)]])
        done = subprocess.run([self.pil, "-c", PIL_COMPOSITE], input=json.dumps(files), capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def overlay(self, kind, k):
        return self.served("overlay-" + kind, k)

    def test_layers_are_drawn_in_order_as_the_independent_composite(self):
        keys = self.keys()
        bases = ["png", "jpeg"] + ([] if OPTIONS.wine else ["webp-alpha"])
        for base in bases:
            for order in (["lines", "dots"], ["dots", "lines"], ["lines"]):
                out = os.path.join(self.work, base + "-" + "-".join(order))
                run = self.fetch(f"as/{base}/", [f"overlay/{o}/" for o in order], out)
                self.assertEqual(run.code, 0, (base, order, run.err))
                self.assertEqual(run.summary()["formats"], {"png": 4}, (base, order))
                stored = self.stored(out)
                self.assertEqual(sorted(stored), keys, (base, order))
                found = self.composite([(stored[k], self.served(base, k), [self.overlay(o, k) for o in order])
                                        for k in keys])
                for k, f in zip(keys, found):
                    self.assertEqual(f["format"], "PNG", (base, order, k))
                    self.assertTrue(f["drawn"], (base, order, k))
                    # A JPEG base is decoded by the system's decoder under wine, not PIL's.
                    if base != "jpeg" or not OPTIONS.wine:
                        self.assertEqual(f["worst"], 0, (base, order, k, f))
                        self.assertLessEqual(f["worst_pil"], self.PIL_NEAR, (base, order, k, f))
                # Each layer once a tile, over the run's two connections.
                requests = self.server.requests()
                for segments in [f"as/{base}/"] + [f"overlay/{o}/" for o in order]:
                    asked = sorted(p[len(segments) + 1:-4] for p in requests if p.startswith("/" + segments))
                    self.assertEqual(asked, keys, (base, order, segments))
                self.server = self.fresh_server()
        # The two orders make other tiles: the order is kept, not only the layers.
        a = self.stored(os.path.join(self.work, "png-lines-dots"))
        b = self.stored(os.path.join(self.work, "png-dots-lines"))
        self.assertNotEqual(a, b)

    def fresh_server(self):
        """The same server, its log read from now on."""
        server = self.server
        server.log_start = file_size(server.log)
        server.conn_start = file_size(server.conn_log)
        return server

    def test_a_missing_or_clear_overlay_leaves_the_base_as_it_is(self):
        keys = self.keys()
        for overlays in (["status/404/"], ["overlay/clear/"], ["status/404/", "overlay/clear/"]):
            out = os.path.join(self.work, "-".join(o.strip("/").replace("/", "_") for o in overlays))
            run = self.fetch("as/png/", overlays, out)
            self.assertEqual(run.code, 0, (overlays, run.err))
            # A PNG base stays byte for byte as served.
            self.assertEqual(self.stored(out), {k: self.served("png", k) for k in keys}, overlays)
        # One tile's overlay missing, the others drawn.
        z, x, y = (int(v) for v in keys[0].split("/"))
        out = os.path.join(self.work, "one-missing")
        run = self.fetch("as/png/", [f"overlay/lines/only/{z}/{x}/{y}/status/404/"], out)
        self.assertEqual(run.code, 0, run.err)
        stored = self.stored(out)
        self.assertEqual(stored[keys[0]], self.served("png", keys[0]))
        found = self.composite([(stored[k], self.served("png", k), [self.overlay("lines", k)]) for k in keys[1:]])
        self.assertEqual([f["worst"] for f in found], [0] * (len(keys) - 1), found)

    def test_an_overlay_that_fails_fails_the_tile(self):
        keys = self.keys()
        for segments, reason in [("status/500/", "http-500"), ("html/", "html"), ("overlay/lines/damage/cut/", None),
                                 ("text/", None)]:
            out = os.path.join(self.work, segments.strip("/").replace("/", "_"))
            run = self.fetch("as/png/", ["overlay/lines/", segments], out, "--retries", "0")
            self.assertEqual(run.code, 1, (segments, run.err))
            tiles = run.tiles()
            self.assertEqual(sorted(t["tile"] for t in tiles), keys, segments)
            self.assertTrue(all(t["outcome"] == "failed" for t in tiles), (segments, tiles))
            self.assertTrue(all(t["reason"].startswith("overlay-") for t in tiles), (segments, tiles))
            if reason is not None:
                self.assertTrue(all(reason in t["reason"] for t in tiles), (segments, tiles))
            self.assertEqual(self.stored(out), {}, segments)
        # A transient failure is retried as the base's is, and the tile made.
        out = os.path.join(self.work, "retried")
        run = self.fetch("as/png/", ["overlay/lines/first/1/status/503/"], out, "--retries", "1",
                         "--retry-wait", "0.01")
        self.assertEqual(run.code, 0, run.err)
        # Each overlay's path asked twice: the 503, then its tile.
        overlay_asks = [p for p in self.server.requests() if p.startswith("/overlay/lines/first/")]
        self.assertEqual(len(overlay_asks), 2 * len(keys), overlay_asks)
        stored = self.stored(out)
        found = self.composite([(stored[k], self.served("png", k), [self.overlay("lines", k)]) for k in keys])
        self.assertEqual([f["worst"] for f in found], [0] * len(keys), found)

    def test_refresh_asks_about_every_layer(self):
        keys = self.keys()
        base, lines, dots = "validators/as/png/", "validators/overlay/lines/", "validators/overlay/dots/"
        first = self.fetch(base, [lines], self.out)
        self.assertEqual(first.code, 0, first.err)
        before = self.stored(self.out)
        self.assertEqual(sorted(before), keys)
        # Nothing changed: every layer is asked with its own tag, and nothing is stored.
        self.server = self.fresh_server()
        again = self.fetch(base, [lines], self.out, "--refresh")
        self.assertEqual(again.code, 0, again.err)
        self.assertEqual(sorted(t["outcome"] for t in again.tiles()), ["unchanged"] * 4, again.tiles())
        self.assertEqual(self.stored(self.out), before)
        asked = self.server.request_headers()
        self.assertEqual(len(asked), 8, asked)
        for path, headers in asked:
            layer = "png" if path.startswith("/" + base) else "overlay-lines"
            k = "/".join(path[:-4].split("/")[-3:])
            self.assertEqual(headers.get("If-None-Match"), tileserver.etag_of(self.served(layer, k)), path)
        # The overlay changed: the tile is stored again, its base fetched whole once more.
        self.server = self.fresh_server()
        changed = self.fetch(base, [dots], self.out, "--refresh")
        self.assertEqual(changed.code, 0, changed.err)
        self.assertEqual(sorted(t["outcome"] for t in changed.tiles()), ["updated"] * 4, changed.tiles())
        stored = self.stored(self.out)
        found = self.composite([(stored[k], self.served("png", k), [self.overlay("dots", k)]) for k in keys])
        self.assertEqual([f["worst"] for f in found], [0] * 4, found)
        requests = self.server.request_headers()
        base_asks = [h for p, h in requests if p.startswith("/" + base)]
        self.assertEqual(len(base_asks), 8, requests)
        self.assertEqual(sum(1 for h in base_asks if "If-None-Match" in h), 4, requests)
        # And once more with nothing changed: the record holds the new overlay's tag.
        self.server = self.fresh_server()
        still = self.fetch(base, [dots], self.out, "--refresh")
        self.assertEqual(sorted(t["outcome"] for t in still.tiles()), ["unchanged"] * 4, still.tiles())
        self.assertEqual(self.stored(self.out), stored)

    def test_max_rate_and_connections_count_every_layer(self):
        # 2 x 2 tiles of two layers: 8 turns a tenth of a second apart, the last not before
        # 0.7 s (0.3 s if only the bases counted), over at most the two connections.
        run = self.fetch("as/png/", ["overlay/lines/"], self.out, "--connections", "2", "--max-rate", "10")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(len(self.server.requests()), 8)
        self.assertGreaterEqual(run.seconds, 0.7)
        accepted, most, refused = self.server.connections()
        self.assertLessEqual(most, 2)

    def test_the_tile_policy_counts_every_layers_requests(self):
        self.native_only()
        policy = "https://operations.osmfoundation.org/policies/tiles/"

        def lat_of_row(y, z):
            return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / (1 << z)))))

        # One column of zoom 7, 60 rows: 60 tiles, 120 requests with one overlay.
        box = f"-179.9,{lat_of_row(60, 7) + 0.001},-177.3,85"
        self.assertEqual(len(bbox_tiles(tuple(float(v) for v in box.split(",")), [7])), 60)
        for base, overlays, refused in [
                ("https://tile.openstreetmap.org/", [], False),
                ("https://tile.openstreetmap.org/", ["http://127.0.0.1:9/"], True),
                ("http://127.0.0.1:9/", ["https://tile.openstreetmap.org/"], True),
                ("http://127.0.0.1:9/", ["http://127.0.0.1:9/"], False)]:
            layers = [a for o in overlays for a in ("--overlay", o)]
            run = self.run_cli("--bbox", box, "--zoom", "7", "--url", base, *layers, "--out", cli_path(self.out),
                               "--retries", "0", "--quiet", isolated=True)
            self.assertEqual(run.code, 2 if refused else 1, (base, overlays, run.err))
            self.assertEqual(policy in run.err, refused, (base, overlays, run.err))
            if refused:
                self.assertIn("this run is 120 requests (60 tiles of 2 layers), and at most 100", run.err)

    def test_usage(self):
        run = self.run_cli(*self.AREA, "--url", self.server.url(), "--overlay", "ftp://127.0.0.1/", "--out",
                           cli_path(self.out))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("--overlay 'ftp://127.0.0.1/': the server URL must begin with http:// or https://", run.err)
        self.assertEqual(self.server.requests(), [])
        # --subdomains go to the templates that hold {s}: the base's here, not the overlay's.
        run = self.run_cli(*self.AREA, "--url", "http://{s}.example.invalid/{z}/{x}/{y}.png", "--subdomains", "ab",
                           "--overlay", self.server.url(), "--dry-run")
        self.assertEqual(run.code, 0, run.err)


class Mbtiles(Case):
    """--out FILE.mbtiles: one SQLite file that SQLite itself reads back."""

    BOX = (-30.0, -25.0, 33.0, 35.0)

    def area(self, zooms="2-8"):
        return ["--bbox", ",".join(str(v) for v in self.BOX), "--zoom", zooms]

    def setUp(self):
        super().setUp()
        self.archive = os.path.join(self.work, "area.mbtiles")

    def test_every_tile_and_the_metadata_read_back(self):
        # Over 2,000 tiles: several batches of 256.
        run = self.run_cli(*self.area(), "--url", self.server.url(), "--out", cli_path(self.archive), "--json")
        self.assertEqual(run.code, 0, run.err)
        expected = bbox_tiles(self.BOX, range(2, 9))
        self.assertGreater(len(expected), 2000)
        found = mbtiles_tiles(self.archive)
        # Every blob is the server's tile of its z/x/y: the row was stored as TMS counts it.
        self.assert_valid_tiles(found, sorted(expected))
        self.assertEqual(run.summary()["stored"], len(expected))
        # Each record names the tile inside the archive.
        paths = {t["tile"]: t["path"] for t in run.tiles()}
        self.assertEqual(paths["8/120/121"], cli_path(self.archive) + "#8/120/121")
        con = sqlite3.connect(self.archive)
        try:
            meta = dict(con.execute("SELECT name, value FROM metadata").fetchall())
            self.assertEqual({k: meta[k] for k in ("name", "format", "minzoom", "maxzoom")},
                             {"name": "area", "format": "png", "minzoom": "2", "maxzoom": "8"})
            self.assertEqual([float(v) for v in meta["bounds"].split(",")], list(self.BOX))
            lon, lat, zoom = meta["center"].split(",")
            # A viewer opens on the box (at zoom 4 it is 3 tiles wide), not on the world of zoom 2.
            self.assertEqual((float(lon), float(lat), zoom), (1.5, 5.0, str(view_zoom(*self.BOX, 2, 8))))
            # One row per tile, kept so by a unique index on the three keys.
            indexes = [(name, unique) for _, name, unique, *_ in con.execute("PRAGMA index_list('tiles')")]
            unique = [name for name, flag in indexes if flag]
            self.assertEqual(len(unique), 1, indexes)
            columns = [row[2] for row in con.execute(f"PRAGMA index_info('{unique[0]}')")]
            self.assertEqual(columns, ["zoom_level", "tile_column", "tile_row"])
            with self.assertRaises(sqlite3.IntegrityError):
                con.execute("INSERT INTO tiles VALUES (8, 120, 134, x'00')")  # 8/120/121 again
        finally:
            con.close()
        # Nothing beside it but the file itself: no lock, no journal left.
        self.assertEqual(sorted(os.listdir(self.work)), ["area.mbtiles", "stderr", "stdout"])

    def test_an_interrupt_keeps_what_was_committed_and_a_rerun_finishes(self):
        area = self.area("5-6")
        total = len(bbox_tiles(self.BOX, range(5, 7)))
        args = area + ["--out", cli_path(self.archive), "--connections", "4"]

        def stored_now():
            try:
                return len(mbtiles_tiles(self.archive))
            except sqlite3.Error:
                return 0  # not made yet
        # Killed outright: what was committed before the kill is all there.
        proc = start_cli(args + ["--url", self.server.url("slow/2000/"), "--quiet"], self.work, name="killed-")
        deadline = time.monotonic() + 60
        while stored_now() < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        committed = stored_now()
        proc.kill()
        finish_cli(proc)
        self.assertGreaterEqual(committed, 8)
        after_kill = mbtiles_tiles(self.archive)
        self.assertGreaterEqual(len(after_kill), committed)
        self.assert_valid_tiles(after_kill, list(after_kill))
        # Ctrl-C: the tiles told as stored are in the file.
        proc = start_cli(args + ["--url", self.server.url("slow/1000/"), "--json"], self.work)
        run = self.interrupt_in_transfers(proc, len(after_kill) + 12)
        self.assertEqual(run.code, 130, run.err)
        s = run.summary()
        self.assertGreater(s["not_done"], 0)
        interrupted = mbtiles_tiles(self.archive)
        self.assert_valid_tiles(interrupted, list(interrupted))
        self.assertEqual(len(interrupted), len(after_kill) + s["stored"])
        # The same command again skips what is there and fetches the rest.
        run = self.run_cli(*args, "--url", self.server.url(), "--json")
        self.assertEqual(run.code, 0, run.err)
        s = run.summary()
        self.assertEqual((s["skipped"], s["stored"]), (len(interrupted), total - len(interrupted)))
        self.assert_valid_tiles(mbtiles_tiles(self.archive), sorted(bbox_tiles(self.BOX, range(5, 7))))

    def test_the_file_alone_holds_every_committed_tile_and_opens_read_only(self):
        args = self.area("5-6") + ["--out", cli_path(self.archive), "--connections", "4", "--json"]
        total = len(bbox_tiles(self.BOX, range(5, 7)))
        told_path = os.path.join(self.work, "killed-stdout")

        def told_stored():
            return {j["tile"] for j in (json.loads(line) for line in read_lines(told_path, 0))
                    if j.get("type") == "tile" and j["outcome"] == "stored"}
        # Killed outright mid-run: the .mbtiles copied alone, without whatever
        # lies beside it, holds every tile told as stored.
        proc = start_cli(args + ["--url", self.server.url("slow/2000/")], self.work, name="killed-")
        deadline = time.monotonic() + 60
        while len(told_stored()) < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.kill()
        finish_cli(proc)
        told = told_stored()
        self.assertGreaterEqual(len(told), 8)
        alone = os.path.join(self.work, "alone")
        os.mkdir(alone)
        shutil.copy(self.archive, alone)
        copied = mbtiles_tiles(os.path.join(alone, "area.mbtiles"))
        self.assertLessEqual(told, set(copied))
        self.assert_valid_tiles(copied, list(copied))
        # Its metadata tells of the tiles it holds, not of the zooms the run was to reach.
        con = sqlite3.connect(os.path.join(alone, "area.mbtiles"))
        try:
            meta = dict(con.execute("SELECT name, value FROM metadata").fetchall())
        finally:
            con.close()
        zooms = sorted({int(k.split("/")[0]) for k in copied})
        self.assertEqual((meta["minzoom"], meta["maxzoom"]), (str(zooms[0]), str(zooms[-1])))
        # Finished: the file opens on a read-only medium, and a reader there
        # needs no file beside it (no write-ahead log, no shared memory).
        run = self.run_cli(*args, "--url", self.server.url())
        self.assertEqual(run.code, 0, run.err)
        medium = os.path.join(self.work, "medium")
        os.mkdir(medium)
        shutil.copy(self.archive, medium)
        copy = os.path.join(medium, "area.mbtiles")
        with open(copy, "rb") as f:
            header = f.read(20)
        self.assertEqual((header[18], header[19]), (1, 1), "the file is left in WAL mode")
        os.chmod(copy, 0o444)
        os.chmod(medium, 0o555)
        try:
            con = sqlite3.connect("file:" + copy + "?mode=ro", uri=True)
            try:
                rows = con.execute("SELECT count(*) FROM tiles").fetchone()[0]
                mode = con.execute("PRAGMA journal_mode").fetchone()[0]
            finally:
                con.close()
            self.assertEqual((rows, mode), (total, "delete"))
            self.assertEqual(os.listdir(medium), ["area.mbtiles"])
        finally:
            os.chmod(medium, 0o755)

    # The layout of mbutil and tilelive: each distinct image once, the tiles a view.
    DEDUPLICATED = (
        "CREATE TABLE metadata (name TEXT, value TEXT);"
        "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT, grid_id TEXT);"
        "CREATE TABLE images (tile_data BLOB, tile_id TEXT);"
        "CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
        "CREATE UNIQUE INDEX images_id ON images (tile_id);"
        "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column, "
        "map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id;")

    def test_a_file_of_deduplicated_images_is_written_through_its_own_tables(self):
        zooms = range(3, 5)
        expected = sorted(bbox_tiles(self.BOX, zooms))
        con = sqlite3.connect(self.archive)
        con.executescript(self.DEDUPLICATED)
        con.execute("INSERT INTO metadata VALUES ('name', 'theirs')")
        held = expected[:6]
        for i, k in enumerate(held):
            z, x, y = (int(v) for v in k.split("/"))
            data = tileserver.make_tile(z, x, y) if i < 5 else b"\x89PNG cut"  # the last one damaged
            con.execute("INSERT INTO images VALUES (?, ?)", (data, f"md5-{i}"))
            con.execute("INSERT INTO map VALUES (?, ?, ?, ?, NULL)", (z, x, 2 ** z - 1 - y, f"md5-{i}"))
        con.commit()
        con.close()
        run = self.run_cli(*self.area("3-4"), "--url", self.server.url(), "--out", cli_path(self.archive), "--json")
        self.assertEqual(run.code, 0, run.err)
        s = run.summary()
        self.assertEqual((s["skipped"], s["repaired"], s["stored"]), (5, 1, len(expected) - 6))
        self.assert_valid_tiles(mbtiles_tiles(self.archive), expected)

        def layout():
            con = sqlite3.connect("file:" + self.archive + "?mode=ro", uri=True)
            try:
                kind = con.execute("SELECT type FROM sqlite_master WHERE name = 'tiles'").fetchone()[0]
                orphans = con.execute("SELECT count(*) FROM images WHERE tile_id NOT IN "
                                      "(SELECT tile_id FROM map)").fetchone()[0]
                images, distinct = con.execute("SELECT count(*), count(DISTINCT tile_data) FROM images").fetchone()
                name = con.execute("SELECT value FROM metadata WHERE name = 'name'").fetchone()[0]
            finally:
                con.close()
            return kind, orphans, images == distinct, name
        # Still their layout: the tiles a view, each image once, none left that no tile shows.
        self.assertEqual(layout(), ("view", 0, True, "theirs"))
        # Identical tiles share one image.
        same = self.run_cli(*self.area("5"), "--url", self.server.url() + "3/4/5.png?t={z}/{x}/{y}", "--out",
                            cli_path(self.archive), "--quiet")
        self.assertEqual(same.code, 0, same.err)
        self.assertEqual(layout(), ("view", 0, True, "theirs"))
        con = sqlite3.connect(self.archive)
        self.assertEqual(con.execute("SELECT count(DISTINCT tile_id) FROM map WHERE zoom_level = 5").fetchone()[0], 1)
        con.close()
        # A refresh replaces changed tiles inside it; their old images go.
        token = self.token
        run = self.run_cli(*self.area("3-4"), "--url", self.server.url(f"validators/changed/40/{token}/"), "--out",
                           cli_path(self.archive), "--json", "--refresh")
        self.assertEqual(run.code, 0, run.err)
        changed = [k for k in expected if tileserver.changed_tile(40, token, [int(v) for v in k.split("/")])]
        self.assertGreater(len(changed), 0)
        found = mbtiles_tiles(self.archive)
        for k in changed:
            self.assertEqual(found[k], first_and_second_version(k)[1], k)
        self.assertEqual(layout(), ("view", 0, True, "theirs"))

    def test_damaged_blobs_are_repaired_inside_the_archive(self):
        args = self.area("4-5") + ["--out", cli_path(self.archive)]
        self.assertEqual(self.run_cli(*args, "--url", self.server.url(), "--quiet").code, 0)
        good = mbtiles_tiles(self.archive)
        names = sorted(good)
        con = sqlite3.connect(self.archive)
        damage = {names[0]: good[names[0]][:len(good[names[0]]) // 2],  # cut short
                  names[1]: b"",                                      # emptied
                  names[2]: good[names[2]][:60] + bytes([good[names[2]][60] ^ 0x10]) + good[names[2]][61:]}
        for name, blob in damage.items():
            z, x, y = (int(v) for v in name.split("/"))
            con.execute("UPDATE tiles SET tile_data = ? WHERE zoom_level = ? AND tile_column = ? AND tile_row = ?",
                        (blob, z, x, 2 ** z - 1 - y))
        con.commit()
        con.close()
        run = self.run_cli(*args, "--url", self.server.url(), "--json")
        self.assertEqual(run.code, 0, run.err)
        s = run.summary()
        self.assertEqual((s["repaired"], s["skipped"], s["stored"]), (3, len(good) - 3, 0))
        self.assertEqual({t["tile"]: t["outcome"] for t in run.tiles() if t["outcome"] != "skipped"},
                         {name: "repaired" for name in damage})
        self.assertEqual(mbtiles_tiles(self.archive), good)
        # A damaged blob whose tile cannot be fetched again goes: it is no tile either.
        con = sqlite3.connect(self.archive)
        con.execute("UPDATE tiles SET tile_data = x'89504e47' WHERE zoom_level = 4")
        con.commit()
        con.close()
        run = self.run_cli(*self.area("4"), "--out", cli_path(self.archive), "--url", self.server.url("status/404/"),
                           "--json")
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(sorted(mbtiles_tiles(self.archive)), sorted(k for k in good if not k.startswith("4/")))

    def test_a_file_that_is_no_mbtiles_is_refused(self):
        with open(self.archive, "wb") as f:
            f.write(b"just some text, not a database" * 100)
        run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive))
        self.assertEqual(run.code, 2, run.err)
        self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
        self.assertIn("cannot write " + cli_path(self.archive), run.err)
        self.assertEqual(self.server.requests(), [])
        # A second run on an archive in use is refused, as for a folder.
        proc = start_cli(self.area("5") + ["--url", self.server.url("slow/2000/"), "--out",
                                           cli_path(os.path.join(self.work, "busy.mbtiles")), "--quiet"],
                         self.work, name="first-")
        deadline = time.monotonic() + 30
        while not self.server.requests() and time.monotonic() < deadline:
            time.sleep(0.05)
        second = self.run_cli(*self.area("5"), "--url", self.server.url(), "--out",
                              cli_path(os.path.join(self.work, "busy.mbtiles")))
        proc.kill()
        finish_cli(proc)
        self.assertEqual(second.code, 2, second.err)
        self.assertIn("another vexlor-cli", second.err)

    def test_a_full_disk_reports_only_what_the_file_holds(self):
        self.native_only()
        import resource

        def small_disk():
            # No file of the run may grow past 1 MB: the log of the writes fills
            # up after a few batches, as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000000, resource.RLIM_INFINITY))
        run = self.run_cli(*self.area(), "--url", self.server.url(), "--out", cli_path(self.archive), "--json",
                           "--connections", "1", preexec=small_disk)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("cannot write " + self.archive, run.err)
        found = mbtiles_tiles(self.archive)
        self.assertGreater(len(found), 0)
        self.assert_valid_tiles(found, list(found))
        records = run.tiles()
        told = {t["tile"] for t in records if t["outcome"] == "stored"}
        # Every tile told as stored is in the file, and no other.
        self.assertEqual(told, set(found))
        failed = [t for t in records if t["outcome"] == "failed"]
        self.assertGreater(len(failed), 0)
        self.assertEqual({t["reason"] for t in failed}, {"file-error"})
        self.assertFalse({t["tile"] for t in failed} & set(found))
        self.assertEqual(len(records), len({t["tile"] for t in records}), "a tile told twice")
        s = run.summary()
        self.assertEqual((s["stored"], s["failed"]), (len(found), len(failed)))
        self.assertGreater(s["not_done"], 0)
        self.assertEqual(s["stored"] + s["failed"] + s["not_done"], s["tiles"])

    def test_a_file_that_is_not_an_mbtiles_this_program_writes_is_left_as_it_is(self):
        tiles_table = "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
        metadata = "CREATE TABLE metadata (name TEXT, value TEXT);"
        cases = [
            ("a trigger that drops every tile", "trigger",
             metadata + tiles_table + "CREATE TRIGGER drop_all BEFORE INSERT ON tiles BEGIN SELECT RAISE(IGNORE); END;"),
            ("a trigger that rewrites the tiles", "trigger",
             metadata + tiles_table + "CREATE TRIGGER rewrite AFTER INSERT ON tiles BEGIN "
             "UPDATE tiles SET tile_data = x'00' WHERE rowid = new.rowid; END;"),
            ("a trigger on the validators", "trigger",
             metadata + tiles_table + "CREATE TABLE tile_validators (zoom_level INTEGER, tile_column INTEGER, "
             "tile_row INTEGER, etag TEXT, last_modified TEXT, fetched_at INTEGER, expires_at INTEGER);"
             "CREATE TRIGGER v AFTER INSERT ON tile_validators BEGIN DELETE FROM tiles; END;"),
            ("another application's database", "no metadata",
             "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);INSERT INTO customers VALUES (1, 'a');"),
            ("tiles as a view of an unknown layout", "a view",
             metadata + "CREATE TABLE map (z, x, y, id);CREATE TABLE images (id, data);"
             "CREATE VIEW tiles AS SELECT z AS zoom_level, x AS tile_column, y AS tile_row, data AS tile_data "
             "FROM map JOIN images USING (id);"),
            ("a view over map and images that hides some tiles", "does not show what is written",
             self.DEDUPLICATED.replace("ON images.tile_id = map.tile_id;",
                                       "ON images.tile_id = map.tile_id WHERE map.zoom_level >= 0;")),
            ("a trigger on the map of a view", "trigger",
             self.DEDUPLICATED + "CREATE TRIGGER m AFTER INSERT ON map BEGIN DELETE FROM images; END;"),
            ("duplicate rows", "",
             metadata + tiles_table + "INSERT INTO tiles VALUES (3, 1, 1, x'00');"
             "INSERT INTO tiles VALUES (3, 1, 1, x'01');"),
            ("tiles without their data", "tile_data",
             metadata + "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER);"),
        ]
        for what, why, sql in cases:
            with self.subTest(what):
                if os.path.exists(self.archive):
                    os.remove(self.archive)
                con = sqlite3.connect(self.archive)
                con.executescript(sql)
                con.close()
                with open(self.archive, "rb") as f:
                    before = f.read()
                run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive))
                self.assertEqual(run.code, 2, run.err)
                self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
                self.assertIn("cannot write " + cli_path(self.archive) + ": ", run.err)
                self.assertIn(why, run.err)
                with open(self.archive, "rb") as f:
                    self.assertEqual(f.read(), before, "the refused file was changed")
                self.assertFalse([n for n in os.listdir(self.work) if n.startswith("area.mbtiles-")])
        self.assertEqual(self.server.requests(), [])
        # An empty file, as a program that makes it first leaves it, is filled.
        os.remove(self.archive)
        open(self.archive, "wb").close()
        run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive), "--json")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.summary()["stored"], len(mbtiles_tiles(self.archive)))


# The PMTiles reader of the tests: the npm package, a reader written elsewhere.
PMTILES_PACKAGE = "pmtiles@4.5.0"
PMTILES_READER = os.path.join(HERE, "pmtiles_read.mjs")


def pmtiles_module_dir(case):
    """The folder that holds node_modules/pmtiles, installed there by npm when missing; the
    case is skipped, with the reason, when it cannot be had."""
    folder = OPTIONS.npm_dir or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(OPTIONS.cli))), "npm")
    if os.path.exists(os.path.join(folder, "node_modules", "pmtiles", "package.json")):
        return folder
    if shutil.which("node") is None or shutil.which("npm") is None:
        case.skipTest("node and npm are needed for the PMTiles reader (scripts/install-deps.sh)")
    os.makedirs(folder, exist_ok=True)
    try:
        done = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", PMTILES_PACKAGE],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
    except subprocess.TimeoutExpired:
        case.skipTest(f"npm install {PMTILES_PACKAGE} did not end within 240 s")
    if done.returncode != 0 or not os.path.exists(os.path.join(folder, "node_modules", "pmtiles", "package.json")):
        case.skipTest(f"npm install {PMTILES_PACKAGE} failed: " + done.stderr.decode("utf-8", "replace")[-300:])
    return folder


def pmtiles_read(case, archive, tiles):
    """(header, metadata, {"z/x/y": bytes or None}) of an archive as the npm reader reads it."""
    modules = pmtiles_module_dir(case)
    work = tempfile.mkdtemp(prefix="vexlor-pmtiles-read-")
    try:
        wanted, out = os.path.join(work, "tiles.json"), os.path.join(work, "out.json")
        with open(wanted, "w", encoding="ascii") as f:
            json.dump([[int(v) for v in t.split("/")] for t in tiles], f)
        done = subprocess.run(["node", PMTILES_READER, modules, archive, wanted, out], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)
        case.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        with open(out, encoding="utf-8") as f:
            read = json.load(f)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    found = {k: None if v is None else base64.b64decode(v) for k, v in read["tiles"].items()}
    return read["header"], read["metadata"], found


def sidecar_records(path):
    """[(z/x/y, offset of its bytes, length)] of the whole records of a PMTiles sidecar."""
    with open(path, "rb") as f:
        data = f.read()
    records, at = [], 8
    while at + 15 <= len(data) and data[at:at + 2] == b"TL":
        z = data[at + 2]
        x, y, length = (int.from_bytes(data[at + 3 + 4 * i:at + 7 + 4 * i], "little") for i in range(3))
        if at + 15 + length > len(data):
            break
        records.append((key(z, x, y), at + 15, length))
        at += 15 + length
    return records


def pmtiles_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def pmtiles_entries(directory):
    """[(tile id, offset, length, run length)] of a directory's bytes, as the format lays them out."""
    count, at = pmtiles_varint(directory, 0)
    columns = []
    for _ in range(4):
        column = []
        for _ in range(count):
            value, at = pmtiles_varint(directory, at)
            column.append(value)
        columns.append(column)
    ids, runs, lengths, offsets, tile_id, entries = columns[0], columns[1], columns[2], columns[3], 0, []
    for i in range(count):
        tile_id += ids[i]
        offset = entries[-1][1] + entries[-1][2] if offsets[i] == 0 and i > 0 else offsets[i] - 1
        entries.append((tile_id, offset, lengths[i], runs[i]))
    return entries


def pmtiles_directory(entries):
    def varint(v):
        out = bytearray()
        while v >= 0x80:
            out.append((v & 0x7F) | 0x80)
            v >>= 7
        out.append(v)
        return bytes(out)
    out, last = varint(len(entries)), 0
    for e in entries:
        out += varint(e[0] - last)
        last = e[0]
    for column in (3, 2):
        out += b"".join(varint(e[column]) for e in entries)
    return out + b"".join(varint(e[1] + 1) for e in entries)  # every offset given, none "follows"


def pmtiles_as_other_writer(archive, compress, leaf_entries=None):
    """The archive's tiles rewritten as another writer lays them out: the root, the leaf
    directories (of leaf_entries entries each, when given), the metadata, then the data, its blobs
    in reverse order, directories and metadata through compress (Python's gzip,
    or as they are); returns the new file's bytes."""
    with open(archive, "rb") as f:
        old = f.read()
    fields = [int.from_bytes(old[8 + 8 * i:16 + 8 * i], "little") for i in range(11)]
    root_at, root_len, meta_at, meta_len, leaves_at, leaves_len, data_at, data_len = fields[:8]
    if old[97] == 2:
        root = gzip.decompress(old[root_at:root_at + root_len])
        metadata = gzip.decompress(old[meta_at:meta_at + meta_len])
    else:
        root, metadata = old[root_at:root_at + root_len], old[meta_at:meta_at + meta_len]
    entries = pmtiles_entries(root)
    assert leaves_len == 0 and all(e[3] > 0 for e in entries), "a root of tiles only"
    blobs = [old[data_at + e[1]:data_at + e[1] + e[2]] for e in entries]
    data, placed = b"", []
    for e, blob in reversed(list(zip(entries, blobs))):
        placed.append((e[0], len(data), len(blob), e[3]))
        data += blob
    placed.reverse()
    leaves = b""
    if leaf_entries:
        pointers = []
        for start in range(0, len(placed), leaf_entries):
            leaf = compress(pmtiles_directory(placed[start:start + leaf_entries]))
            pointers.append((placed[start][0], len(leaves), len(leaf), 0))
            leaves += leaf
        placed = pointers
    root, metadata = compress(pmtiles_directory(placed)), compress(metadata)
    root_at = 127  # readers look for the root within the first 16 KiB
    leaves_at = root_at + len(root)
    meta_at = leaves_at + len(leaves)
    data_at = meta_at + len(metadata)
    header = bytearray(old[:127])
    for i, v in enumerate((root_at, len(root), meta_at, len(metadata), leaves_at, len(leaves), data_at, len(data))):
        header[8 + 8 * i:16 + 8 * i] = v.to_bytes(8, "little")
    header[96] = 0  # not clustered
    header[97] = 2 if compress is not IDENTITY else 1
    return bytes(header) + root + leaves + metadata + data


def IDENTITY(data):
    return data


class Pmtiles(Case):
    """--out FILE.pmtiles: one PMTiles v3 file, read back by the npm package pmtiles."""

    BOX = (-30.0, -25.0, 33.0, 35.0)

    def area(self, zooms):
        return ["--bbox", ",".join(str(v) for v in self.BOX), "--zoom", zooms]

    def setUp(self):
        super().setUp()
        self.archive = os.path.join(self.work, "area.pmtiles")
        self.sidecar = self.archive + ".resume"

    def test_every_tile_and_the_header_read_back(self):
        pmtiles_module_dir(self)  # before the run: a reader that cannot be had skips the case
        run = self.run_cli(*self.area("2-7"), "--url", self.server.url(), "--out", cli_path(self.archive), "--json")
        self.assertEqual(run.code, 0, run.err)
        expected = sorted(bbox_tiles(self.BOX, range(2, 8)))
        self.assertGreater(len(expected), 500)
        # Tiles beside the box are not in it.
        outside = [key(7, 0, 0), key(2, 3, 3), key(1, 0, 0)]
        header, metadata, found = pmtiles_read(self, self.archive, expected + outside)
        self.assertEqual([found.pop(k) for k in outside], [None] * 3)
        self.assert_valid_tiles(found, expected)
        self.assertEqual({k: header[k] for k in ("specVersion", "tileType", "internalCompression", "tileCompression",
                                                 "minZoom", "maxZoom", "centerZoom", "clustered",
                                                 "numAddressedTiles", "numTileEntries", "numTileContents",
                                                 "rootDirectoryOffset", "leafDirectoryLength")},
                         {"specVersion": 3, "tileType": 2, "internalCompression": 2, "tileCompression": 1,
                          "minZoom": 2, "maxZoom": 7, "centerZoom": view_zoom(*self.BOX, 2, 7), "clustered": True,
                          "numAddressedTiles": len(expected), "numTileEntries": len(expected),
                          "numTileContents": len(expected), "rootDirectoryOffset": 127, "leafDirectoryLength": 0})
        for name, value in (("minLon", -30), ("minLat", -25), ("maxLon", 33), ("maxLat", 35), ("centerLon", 1.5),
                            ("centerLat", 5)):
            self.assertAlmostEqual(header[name], value, places=6, msg=name)
        self.assertEqual(header["tileDataLength"], sum(len(v) for v in found.values()))
        self.assertEqual((metadata["name"], metadata["format"]), ("area", "png"))
        self.assertEqual({t["tile"]: t["path"] for t in run.tiles()}["7/64/60"], cli_path(self.archive) + "#7/64/60")
        # Whole: no sidecar, no temporary file, no lock; beside it only what a refresh asks with.
        self.assertEqual(sorted(os.listdir(self.work)), ["area.pmtiles", "area.pmtiles.index", "stderr", "stdout"])

    def test_an_archive_of_another_writer_with_gzip_directories_is_taken_up(self):
        pmtiles_module_dir(self)
        run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        expected = sorted(bbox_tiles(self.BOX, [3]))
        _, _, tiles = pmtiles_read(self, self.archive, expected)
        # Python's gzip (a name-less member with the time in it), and no compression at all: what
        # other writers and older vexlor-cli wrote.
        for name, compress in (("gzip", lambda b: gzip.compress(b, mtime=1234567)), ("none", IDENTITY)):
            with self.subTest(name):
                other = pmtiles_as_other_writer(self.archive, compress)
                with open(self.archive, "wb") as f:
                    f.write(other)
                header, _, found = pmtiles_read(self, self.archive, expected)
                self.assertEqual(header["internalCompression"], 2 if name == "gzip" else 1)
                self.assertEqual(found, tiles)
                asked = len(self.server.requests())
                # Every tile is there and whole: nothing to fetch, and the archive is written again
                # in our own layout, with every tile.
                again = self.run_cli(*self.area("3-4"), "--url", self.server.url(), "--out",
                                     cli_path(self.archive), "--json")
                self.assertEqual(again.code, 0, again.err)
                self.assertEqual(again.summary()["skipped"], len(expected))
                self.assertEqual(len(self.server.requests()) - asked, len(bbox_tiles(self.BOX, [4])))
                header, _, found = pmtiles_read(self, self.archive, expected)
                self.assertEqual(header["internalCompression"], 2)
                self.assertEqual({k: found[k] for k in expected}, tiles)
                # Back to zoom 3 alone for the next round.
                os.remove(self.archive)
                self.assertEqual(self.run_cli(*self.area("3"), "--url", self.server.url(), "--out",
                                              cli_path(self.archive), "--quiet").code, 0)

    def test_identical_tiles_are_stored_once(self):
        pmtiles_module_dir(self)
        # Every tile the same bytes (the server ignores the query): one blob, and runs of
        # neighbours in one entry each.
        blob = tileserver.make_tile(3, 4, 5)
        run = self.run_cli(*self.area("4-6"), "--url", self.server.url() + "3/4/5.png?t={z}/{x}/{y}", "--out",
                           cli_path(self.archive), "--quiet")
        self.assertEqual(run.code, 0, run.err)
        expected = sorted(bbox_tiles(self.BOX, range(4, 7)))
        header, _, found = pmtiles_read(self, self.archive, expected)
        self.assertEqual(found, {k: blob for k in expected})
        self.assertEqual((header["numAddressedTiles"], header["numTileContents"], header["tileDataLength"]),
                         (len(expected), 1, len(blob)))
        self.assertLess(header["numTileEntries"], len(expected) // 4)
        self.assertEqual(os.path.getsize(self.archive), header["tileDataOffset"] + len(blob))

    def test_a_large_archive_gets_leaf_directories(self):
        pmtiles_module_dir(self)
        # Over 8,000 tiles whose bytes follow their column only: more entries than one
        # uncompressed root directory of 16 KiB holds, and a blob per column.
        run = self.run_cli(*self.area("9"), "--url", self.server.url() + "0/{x}/0.png?t={z}/{y}", "--out",
                           cli_path(self.archive), "--quiet", "--connections", "4")
        self.assertEqual(run.code, 0, run.err)
        expected = sorted(bbox_tiles(self.BOX, [9]))
        self.assertGreater(len(expected), 8000)
        header, _, found = pmtiles_read(self, self.archive, expected)
        self.assertEqual(found, {k: tileserver.make_tile(0, int(k.split("/")[1]), 0) for k in expected})
        # In gzip these regular entries fit the root; when they do not, the writer makes leaves
        # (read back in test_archives_with_runs_shared_blobs_and_leaves_are_taken_up).
        self.assertEqual(header["leafDirectoryLength"], 0)
        self.assertLessEqual(header["rootDirectoryOffset"] + header["rootDirectoryLength"], 16384)
        self.assertEqual(header["numTileContents"], len({k.split("/")[1] for k in expected}))
        self.assertEqual(header["numAddressedTiles"], len(expected))

    def test_an_interrupted_run_is_taken_up_from_its_sidecar(self):
        pmtiles_module_dir(self)
        area = self.area("5-6")
        expected = sorted(bbox_tiles(self.BOX, range(5, 7)))
        args = area + ["--out", cli_path(self.archive), "--connections", "4"]
        # Ctrl-C: no archive yet, and what was stored waits in the sidecar.
        proc = start_cli(args + ["--url", self.server.url("slow/1000/"), "--json"], self.work)
        run = self.interrupt_in_transfers(proc, 12)
        self.assertEqual(run.code, 130, run.err)
        self.assertFalse(os.path.exists(self.archive))
        self.assertEqual(len(sidecar_records(self.sidecar)), run.summary()["stored"])
        self.assertGreater(run.summary()["stored"], 0)
        # Killed outright, after more records.
        proc = start_cli(args + ["--url", self.server.url("slow/2000/"), "--quiet"], self.work, name="killed-")
        before = len(sidecar_records(self.sidecar))
        deadline = time.monotonic() + 60
        while len(sidecar_records(self.sidecar)) < before + 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.kill()
        finish_cli(proc)
        records = sidecar_records(self.sidecar)
        self.assertGreaterEqual(len(records), before + 8)
        # A byte of one record changed, and a record cut off half way as a kill leaves it.
        damaged, offset, length = records[1]
        with open(self.sidecar, "r+b") as f:
            f.seek(offset + 60)
            byte = f.read(1)
            f.seek(offset + 60)
            f.write(bytes([byte[0] ^ 0x10]))
            f.seek(0, os.SEEK_END)
            f.write(b"TL\x05\x01\x00\x00\x00\x02\x00\x00\x00\x00\x10\x00\x00\x89PNG")
        run = self.run_cli(*args, "--url", self.server.url(), "--json")
        self.assertEqual(run.code, 0, run.err)
        s = run.summary()
        self.assertEqual((s["repaired"], s["skipped"], s["stored"]),
                         (1, len(records) - 1, len(expected) - len(records)))
        self.assertEqual({t["tile"]: t["outcome"] for t in run.tiles()}[damaged], "repaired")
        _, _, found = pmtiles_read(self, self.archive, expected)
        self.assert_valid_tiles(found, expected)
        self.assertFalse(os.path.exists(self.sidecar))

    def test_a_sidecar_or_a_target_of_something_else_is_refused(self):
        with open(self.sidecar, "wb") as f:
            f.write(b"not ours")
        run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive))
        self.assertEqual(run.code, 2, run.err)
        self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
        self.assertIn("is not a sidecar of vexlor-cli", run.err)
        with open(self.sidecar, "rb") as f:
            self.assertEqual(f.read(), b"not ours")
        # Nor does an archive go over a folder.
        os.remove(self.sidecar)
        os.mkdir(self.archive)
        run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("it is no file", run.err)
        self.assertFalse(os.path.exists(self.sidecar))
        self.assertEqual(self.server.requests(), [])

    def blob_at(self, tile):
        """Where the bytes of tile z/x/y lie in the archive: they are there once."""
        with open(self.archive, "rb") as f:
            data = f.read()
        blob = tileserver.make_tile(*(int(v) for v in tile.split("/")))
        self.assertEqual(data.count(blob), 1, tile)
        return data.index(blob), len(blob)

    def test_a_finished_archive_is_taken_up_and_a_damaged_tile_is_fetched_again(self):
        pmtiles_module_dir(self)
        args = self.area("4-6") + ["--url", self.server.url(), "--out", cli_path(self.archive), "--json"]
        expected = sorted(bbox_tiles(self.BOX, range(4, 7)))
        self.assertEqual(self.run_cli(*args).code, 0)
        self.assertEqual(len(self.server.requests()), len(expected))
        # The same command again: every tile is there and verifies, not one is asked for.
        asked = len(self.server.requests())
        run = self.run_cli(*args)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.server.requests()[asked:], [])
        s = run.summary()
        self.assertEqual((s["skipped"], s["stored"], s["repaired"]), (len(expected), 0, 0))
        _, _, found = pmtiles_read(self, self.archive, expected)
        self.assert_valid_tiles(found, expected)
        self.assertEqual(sorted(os.listdir(self.work)), ["area.pmtiles", "area.pmtiles.index", "stderr", "stdout"])
        # A byte of one tile changed inside the archive: that tile alone is fetched again.
        damaged = expected[len(expected) // 2]
        at, _ = self.blob_at(damaged)
        with open(self.archive, "r+b") as f:
            f.seek(at + 60)
            byte = f.read(1)
            f.seek(at + 60)
            f.write(bytes([byte[0] ^ 0x10]))
        asked = len(self.server.requests())
        run = self.run_cli(*args)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.server.requests()[asked:], ["/" + damaged + ".png"])
        self.assertEqual({t["tile"]: t["outcome"] for t in run.tiles() if t["outcome"] != "skipped"},
                         {damaged: "repaired"})
        _, _, found = pmtiles_read(self, self.archive, expected)
        self.assert_valid_tiles(found, expected)

    def archive_state(self):
        """The archive's bytes and the file they are in (inode, modification time)."""
        st = os.stat(self.archive)
        with open(self.archive, "rb") as f:
            return f.read(), st.st_ino, st.st_mtime_ns

    def test_a_rerun_that_changes_nothing_leaves_the_archive_untouched(self):
        pmtiles_module_dir(self)
        out = ["--url", self.server.url(), "--out", cli_path(self.archive), "--json"]
        expected = sorted(bbox_tiles(self.BOX, range(4, 6)))
        self.assertEqual(self.run_cli(*self.area("4-5"), *out).code, 0)
        before = self.archive_state()
        asked = len(self.server.requests())
        run = self.run_cli(*self.area("4-5"), *out)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.server.requests()[asked:], [])
        self.assertEqual(run.summary()["skipped"], len(expected))
        after = self.archive_state()
        self.assertTrue(after[0] == before[0], "the bytes changed")
        self.assertEqual(after[1:], before[1:], "the archive was written again")
        self.assertEqual(sorted(os.listdir(self.work)), ["area.pmtiles", "area.pmtiles.index", "stderr", "stdout"])
        # Each of these changes the archive: it is made again and holds every tile.
        beside = tileserver.make_tile(4, 0, 0)
        record = b"TL\x04" + b"".join(v.to_bytes(4, "little") for v in (0, 0, len(beside))) + beside
        cases = [
            # A sidecar record of a tile beside the box at a zoom of the archive: one tile
            # more, nothing to fetch, the header's zooms and bounds as they were.
            ("a sidecar record", self.area("4-5"), [key(4, 0, 0)], 0, (self.sidecar, b"VXPMSC1\n" + record)),
            # A zoom the archive has not got: one tile to fetch.
            ("a new zoom", self.area("0"), [key(0, 0, 0)], 1, None),
            # A smaller box within: the same tiles, but its own centre in the header.
            ("another centre", ["--bbox", "0,0,10,10", "--zoom", "4-5"], [], 0, None),
            # Bytes after the tile data, which no archive of ours has: they go.
            ("bytes after the data", ["--bbox", "0,0,10,10", "--zoom", "4-5"], [], 0, (self.archive, b"trailing")),
        ]
        every = list(expected)
        for name, area, added, fetched, append in cases:
            with self.subTest(name):
                if append is not None:
                    with open(append[0], "ab") as f:
                        f.write(append[1])
                before = self.archive_state()
                asked = len(self.server.requests())
                run = self.run_cli(*area, *out)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(len(self.server.requests()) - asked, fetched)
                self.assertNotEqual(self.archive_state()[1:], before[1:])
                every += added
                header, _, found = pmtiles_read(self, self.archive, every)
                self.assert_valid_tiles(found, every)
                self.assertFalse(os.path.exists(self.sidecar))
        self.assertEqual((header["centerLon"], header["centerLat"], header["minZoom"]), (5, 5, 0))
        self.assertEqual(os.path.getsize(self.archive), header["tileDataOffset"] + header["tileDataLength"])

    def test_a_run_over_another_area_keeps_the_archives_tiles_and_adds_its_own(self):
        pmtiles_module_dir(self)
        out = ["--out", cli_path(self.archive)]
        first = sorted(bbox_tiles(self.BOX, range(4, 6)))
        self.assertEqual(self.run_cli(*self.area("4-5"), *out, "--url", self.server.url(), "--quiet").code, 0)
        # Zooms 5-7, stopped half way: the sidecar holds some of the new tiles, the archive
        # the old ones, and both count.
        later = sorted(bbox_tiles(self.BOX, range(5, 8)))
        proc = start_cli(self.area("5-7") + out + ["--url", self.server.url("slow/1000/"), "--quiet",
                                                    "--connections", "4"], self.work, name="stopped-")
        asked = len(self.server.requests())
        deadline = time.monotonic() + 60
        while not os.path.exists(self.sidecar) or len(sidecar_records(self.sidecar)) < 8:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(finish_cli(proc, 30).code, 130)
        records = [name for name, _, _ in sidecar_records(self.sidecar)]
        self.assertTrue(records)
        self.assertFalse(set(records) & set(first), records)
        # A record newer than the archive's tile of the same place wins over it.
        newer = first[-1]
        replacement = tileserver.make_tile(0, 0, 0)
        z, x, y = (int(v) for v in newer.split("/"))
        with open(self.sidecar, "ab") as f:
            f.write(b"TL" + bytes([z]) + b"".join(v.to_bytes(4, "little") for v in (x, y, len(replacement))) +
                    replacement)
        asked = len(self.server.requests())
        run = self.run_cli(*self.area("5-7"), *out, "--url", self.server.url(), "--json")
        self.assertEqual(run.code, 0, run.err)
        new = set(later) - set(first) - set(records)
        self.assertEqual(sorted(self.server.requests()[asked:]), sorted("/" + k + ".png" for k in new))
        s = run.summary()
        self.assertEqual((s["stored"], s["skipped"], s["repaired"]), (len(new), len(later) - len(new), 0))
        # Zoom 4 was not in this run, and stays.
        every = sorted(set(first) | set(later))
        _, _, found = pmtiles_read(self, self.archive, every)
        self.assertEqual(found.pop(newer), replacement)
        self.assert_valid_tiles(found, [k for k in every if k != newer])
        self.assertFalse(os.path.exists(self.sidecar))

    def test_archives_with_runs_shared_blobs_and_leaves_are_taken_up(self):
        pmtiles_module_dir(self)
        cases = [
            # Every tile the same bytes: one blob, neighbours in runs.
            ("runs", "4-6", range(4, 7), "3/4/5.png?t={z}/{x}/{y}", lambda z, x, y: tileserver.make_tile(3, 4, 5)),
            # A blob per column and over 8,000 tiles: shared offsets; and leaf directories,
            # of 1,000 entries each, as another writer lays them out in gzip.
            ("leaves", "9", [9], "0/{x}/0.png?t={z}/{y}", lambda z, x, y: tileserver.make_tile(0, x, 0)),
        ]
        for name, zooms, zoom_list, template, bytes_of in cases:
            with self.subTest(name):
                expected = sorted(bbox_tiles(self.BOX, zoom_list))
                args = self.area(zooms) + ["--url", self.server.url() + template, "--out", cli_path(self.archive),
                                           "--json", "--connections", "4"]
                self.assertEqual(self.run_cli(*args).code, 0)
                if name == "leaves":
                    other = pmtiles_as_other_writer(self.archive, gzip.compress, leaf_entries=1000)
                    with open(self.archive, "wb") as f:
                        f.write(other)
                header, _, _ = pmtiles_read(self, self.archive, [])
                if name == "runs":
                    self.assertLess(header["numTileEntries"], len(expected) // 4)
                else:
                    self.assertGreater(header["leafDirectoryLength"], 0)
                asked = len(self.server.requests())
                run = self.run_cli(*args)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(len(self.server.requests()) - asked, 0)
                self.assertEqual(run.summary()["skipped"], len(expected))
                again, _, found = pmtiles_read(self, self.archive, expected)
                self.assertEqual(found, {k: bytes_of(*(int(v) for v in k.split("/"))) for k in expected})
                self.assertEqual({k: again[k] for k in ("numAddressedTiles", "numTileEntries", "numTileContents")},
                                 {k: header[k] for k in ("numAddressedTiles", "numTileEntries", "numTileContents")})
                os.remove(self.archive)

    def test_an_archive_that_cannot_be_read_or_holds_other_tiles_is_refused(self):
        self.assertEqual(self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive),
                                      "--quiet").code, 0)
        with open(self.archive, "rb") as f:
            good = f.read()

        def patched(at, value):
            return good[:at] + bytes([value]) + good[at + 1:]

        cases = [
            ("not PMTiles", b"just some text, not an archive" * 100, "is no PMTiles"),
            ("empty", b"", "is no PMTiles"),
            ("cut short", good[:len(good) // 2], "beyond the end of the file"),
            ("version 2", patched(7, 2), "version 2"),
            ("brotli directories", patched(97, 3), "brotli"),
            ("directories said to be uncompressed that are gzip", patched(97, 1), "does not hold together"),
            ("vector tiles", patched(99, 1), "not PNG"),
            ("root beyond the file", good[:16] + (1 << 40).to_bytes(8, "little") + good[24:],
             "beyond the end of the file"),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                with open(self.archive, "wb") as f:
                    f.write(data)
                run = self.run_cli(*self.area("3"), "--url", self.server.url(), "--out", cli_path(self.archive))
                self.assertEqual(run.code, 2, run.err)
                self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
                self.assertIn("cannot write " + cli_path(self.archive), run.err)
                self.assertIn(why, run.err)
                with open(self.archive, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertFalse(os.path.exists(self.sidecar))
        self.assertEqual(len(self.server.requests()), len(bbox_tiles(self.BOX, [3])))


def gdal_info(case, path):
    """gdalinfo -json of a file; the case is skipped, with the reason, without GDAL."""
    if shutil.which("gdalinfo") is None:
        case.skipTest("gdalinfo is not installed (Debian's gdal-bin)")
    done = subprocess.run(["gdalinfo", "-json", path], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    case.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
    return json.loads(done.stdout), done.stderr.decode("utf-8", "replace")


def mercator_row(lat):
    """The row of a latitude in tiles of zoom 0 (0 at the top, 1 at the bottom)."""
    r = math.radians(lat)
    return (1 - math.log(math.tan(r) + 1 / math.cos(r)) / math.pi) / 2


def view_zoom(west, south, east, north, lowest, deepest):
    """The deepest zoom at which the box fits a 1024 x 768 view (4 x 3 tiles), else the lowest."""
    width = (east - west) % 360 or 360
    best = lowest
    for z in range(lowest, deepest + 1):
        if width / 360 * 2 ** z <= 4 and (mercator_row(south) - mercator_row(north)) * 2 ** z <= 3:
            best = z
    return best


class ArchiveMetadata(Case):
    """What an archive, or the tree's metadata.json, tells a reader of itself: every run's area and
    the zooms the file holds, a centre a viewer opens on, the texts given once and kept."""

    @property
    def KINDS(self):
        # The Windows build writes no MBTiles.
        return ("area.pmtiles", "tree") if OPTIONS.wine else ("area.mbtiles", "area.pmtiles", "tree")

    def target(self, kind):
        return os.path.join(self.work, kind)

    def facts(self, kind):
        """The metadata as a reader gets it: {name: text}, bounds and center as numbers."""
        path = self.target(kind)
        if kind.endswith(".mbtiles"):
            con = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
            try:
                meta = dict(con.execute("SELECT name, value FROM metadata").fetchall())
            finally:
                con.close()
        elif kind.endswith(".pmtiles"):
            header, meta, _ = pmtiles_read(self, path, [])
            meta = dict(meta)
            meta["bounds"] = ",".join(str(header[k]) for k in ("minLon", "minLat", "maxLon", "maxLat"))
            meta["center"] = f"{header['centerLon']},{header['centerLat']},{header['centerZoom']}"
            meta["minzoom"], meta["maxzoom"] = str(header["minZoom"]), str(header["maxZoom"])
        else:
            with open(os.path.join(path, "metadata.json"), encoding="utf-8") as f:
                meta = json.load(f)
        meta["bounds"] = tuple(float(v) for v in meta["bounds"].split(","))
        meta["center"] = tuple(float(v) for v in meta["center"].split(","))
        return meta

    def fetch(self, kind, box, zooms, *extra):
        run = self.run_cli("--bbox", ",".join(str(v) for v in box), "--zoom", zooms, "--url", self.server.url(),
                           "--out", cli_path(self.target(kind)), "--quiet", *extra)
        self.assertEqual(run.code, 0, run.err)

    def assert_bounds(self, found, expected, what):
        for got, want in zip(found, expected):
            self.assertAlmostEqual(got, want, places=5, msg=f"{what}: {found} against {expected}")

    def test_reruns_leave_the_whole_file_described(self):
        first, second = (-30.0, -25.0, 33.0, 35.0), (60.0, 10.0, 80.0, 20.0)
        union = (-30.0, -25.0, 80.0, 35.0)
        for kind in self.KINDS:
            with self.subTest(kind):
                if kind.endswith(".pmtiles"):
                    pmtiles_module_dir(self)
                self.fetch(kind, first, "2-6")
                meta = self.facts(kind)
                self.assert_bounds(meta["bounds"], first, kind)
                # A viewer opens on the area, not on the whole world of zoom 2.
                self.assertEqual(meta["center"], (1.5, 5.0, view_zoom(*first, 2, 6)))
                self.assertGreater(meta["center"][2], 2)
                # Another area at fewer zooms: the file still holds the first one, to zoom 6.
                self.fetch(kind, second, "3-4")
                meta = self.facts(kind)
                self.assertEqual((meta["minzoom"], meta["maxzoom"]), ("2", "6"))
                self.assert_bounds(meta["bounds"], union, kind)
                lon, lat, zoom = meta["center"]
                self.assertTrue(union[0] <= lon <= union[2] and union[1] <= lat <= union[3], meta["center"])
                self.assertEqual(zoom, view_zoom(*union, 2, 6))
        if OPTIONS.wine:
            return
        # GDAL shows the file at its deepest zoom over both areas.
        info, warnings = gdal_info(self, self.target("area.mbtiles"))
        self.assertNotIn("Warning", warnings)
        self.assertAlmostEqual(info["geoTransform"][1], 2 * math.pi * 6378137 / (256 * 2 ** 6), places=3)
        corners = info["cornerCoordinates"]
        half = math.pi * 6378137
        pixel = 360 / (256 * 2 ** 6)  # GDAL cuts the bounds at its pixels
        self.assertAlmostEqual(corners["upperLeft"][0] / half * 180, union[0], delta=pixel)
        self.assertAlmostEqual(corners["lowerRight"][0] / half * 180, union[2], delta=pixel)
        # Without bounds in the file, a rerun takes them from the tiles it holds.
        con = sqlite3.connect(self.target("area.mbtiles"))
        con.execute("DELETE FROM metadata WHERE name = 'bounds'")
        con.commit()
        con.close()
        self.fetch("area.mbtiles", (0.0, 0.0, 1.0, 1.0), "3")
        west, south, east, north = self.facts("area.mbtiles")["bounds"]
        self.assertTrue(west <= -30 and south <= -25 and east >= 80 and north >= 35, (west, south, east, north))

    def test_name_attribution_and_description_are_kept_until_changed(self):
        box = (10.0, 45.0, 12.0, 47.0)
        for kind in self.KINDS:
            with self.subTest(kind):
                if kind.endswith(".pmtiles"):
                    pmtiles_module_dir(self)
                self.fetch(kind, box, "3-4", "--name", "Alpen \"Süd\"", "--attribution", "© Kartverket & co",
                           "--description", "Trails\nand huts")
                meta = self.facts(kind)
                self.assertEqual((meta["name"], meta["attribution"], meta["description"]),
                                 ("Alpen \"Süd\"", "© Kartverket & co", "Trails\nand huts"))
                self.assertEqual(meta["format"], "png")
                self.fetch(kind, box, "3-4", "--attribution", "© others")
                meta = self.facts(kind)
                self.assertEqual((meta["name"], meta["attribution"], meta["description"]),
                                 ("Alpen \"Süd\"", "© others", "Trails\nand huts"))
                # An empty text takes it away.
                self.fetch(kind, box, "3-4", "--description", "")
                meta = self.facts(kind)
                self.assertNotIn("description", meta)
                self.assertEqual((meta["name"], meta["attribution"]), ("Alpen \"Süd\"", "© others"))
        run = self.run_cli("--bbox", "10,45,12,47", "--zoom", "3", "--url", self.server.url(), "--out",
                           cli_path(self.target("x.pmtiles")), "--name", "")
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("--name", run.err)
        if OPTIONS.wine:
            return
        # A name set by hand stays through a run that gives none.
        con = sqlite3.connect(self.target("area.mbtiles"))
        con.execute("UPDATE metadata SET value = 'by hand' WHERE name = 'name'")
        con.commit()
        con.close()
        self.fetch("area.mbtiles", box, "3")
        self.assertEqual(self.facts("area.mbtiles")["name"], "by hand")
        # A file given no name is named after itself.
        self.fetch("fresh.mbtiles", box, "3")
        self.assertEqual(self.facts("fresh.mbtiles")["name"], "fresh")

    def test_bounds_across_the_antimeridian(self):
        # The readers take no west > east: GDAL ignores such bounds ("Invalid value for
        # 'bounds'"), MapLibre refuses them. So the bounds span the world's width, and the
        # narrow box goes beside them with its east past 180, as tippecanoe writes it.
        for kind in self.KINDS:
            with self.subTest(kind):
                if kind.endswith(".pmtiles"):
                    pmtiles_module_dir(self)
                self.fetch(kind, (170.0, -20.0, -170.0, -10.0), "3-4")
                meta = self.facts(kind)
                self.assert_bounds(meta["bounds"], (-180, -20, 180, -10), kind)
                self.assertEqual(meta["antimeridian_adjusted_bounds"], "170.000000,-20.000000,190.000000,-10.000000")
                lon, lat, zoom = meta["center"]
                self.assertAlmostEqual(abs(lon), 180, places=5)
                self.assertAlmostEqual(lat, -15, places=5)
                self.assertEqual(zoom, 4)
                # A second area across it widens the narrow box, not to the whole world.
                self.fetch(kind, (175.0, -30.0, -175.0, -25.0), "3")
                meta = self.facts(kind)
                self.assertEqual(meta["antimeridian_adjusted_bounds"], "170.000000,-30.000000,190.000000,-10.000000")
                self.assert_bounds(meta["bounds"], (-180, -30, 180, -10), kind)
        if OPTIONS.wine:
            return
        info, warnings = gdal_info(self, self.target("area.mbtiles"))
        self.assertNotIn("Warning", warnings)
        north = info["cornerCoordinates"]["upperLeft"][1]
        self.assertAlmostEqual(math.degrees(math.atan(math.sinh(north / 6378137))), -10, places=3)


def read_palette_png(path):
    """(width, height, [row of (r, g, b)]) of an 8-bit palette PNG, read with zlib alone (an
    independent reader): every chunk's CRC checked, the five row filters undone."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0], kind
        chunks.append((kind, body))
        at += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", [c[0] for c in chunks]
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 3, 0), (depth, colour, interlace)
    plte = b"".join(body for kind, body in chunks if kind == b"PLTE")
    palette = [tuple(plte[i:i + 3]) for i in range(0, len(plte), 3)]
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    assert len(raw) == (width + 1) * height
    rows, previous = [], bytes(width)
    for y in range(height):
        kind, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for i in range(width):
            a = line[i - 1] if i else 0
            b, c = previous[i], previous[i - 1] if i else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            else:
                assert kind == 0, kind
        previous = bytes(line)
        rows.append([palette[v] for v in line])
    return width, height, rows


def tile_x_of(lon, n):
    return (lon + 180) / 360 * n


def tile_y_of(lat, n):
    return (1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n


class Verify(Case):
    """vexlor-cli verify OUT: the area's tiles in a tree or an archive, after damage planted in
    it, against the test's own reckoning; and the picture, decoded here, pixel by pixel."""

    # Columns 4-5 and rows 2-3 at zoom 3: west, south and east on tile edges, north inside row 2.
    BOX = (0.0, 0.0, 90.0, 66.5)
    ZOOMS = range(3, 6)
    COLOURS = {"background": (255, 255, 255), "outside": (220, 220, 220), "valid": (40, 170, 60),
               "missing": (250, 200, 30), "invalid": (210, 30, 30), "outline": (0, 0, 0)}

    def area(self):
        return ["--bbox", ",".join(str(v) for v in self.BOX), "--zoom", f"{self.ZOOMS[0]}-{self.ZOOMS[-1]}"]

    def fetch(self, out):
        run = self.run_cli(*self.area(), "--url", self.server.url(), "--out", cli_path(out), "--quiet")
        self.assertEqual(run.code, 0, run.err)

    def expected_counts(self, states):
        """{zoom: {tiles, stored, valid, invalid, missing}} from {key: state}."""
        counts = {}
        for k, state in states.items():
            c = counts.setdefault(int(k.split("/")[0]), dict.fromkeys(("tiles", "stored", "valid", "invalid",
                                                                       "missing"), 0))
            c["tiles"] += 1
            c[state] += 1
            c["stored"] += state != "missing"
        return counts

    def verify(self, out, *extra):
        return self.run_cli("verify", cli_path(out), *self.area(), "--json", *extra)

    def assert_counts(self, run, states):
        lines = run.json_lines()
        zooms = {j["zoom"]: {k: j[k] for k in ("tiles", "stored", "valid", "invalid", "missing")}
                 for j in lines if j["type"] == "zoom"}
        self.assertEqual(zooms, self.expected_counts(states))
        bad = {j["tile"]: j["state"] for j in lines if j["type"] == "tile"}
        self.assertTrue(all(j["tile"] == key(j["z"], j["x"], j["y"]) for j in lines if j["type"] == "tile"), run.out)
        self.assertEqual(bad, {k: s for k, s in states.items() if s != "valid"})
        total = [j for j in lines if j["type"] == "total"]
        self.assertEqual(len(total), 1, run.out)
        self.assertEqual(total[0]["missing"] + total[0]["invalid"] > 0, not total[0]["complete"])
        self.assertEqual(run.code, 0 if total[0]["complete"] else 1, run.err)

    def planted(self, store):
        """Damage in each zoom, through store(key, bytes or None): the states it leaves."""
        states = {k: "valid" for k in bbox_tiles(self.BOX, self.ZOOMS)}
        plan = [(key(3, 4, 2), None), (key(4, 9, 5), tileserver.make_tile(4, 9, 5)[:300]),
                (key(5, 17, 9), b"<!DOCTYPE html><p>over quota</p>"), (key(5, 20, 14), None)]
        for k, body in plan:
            self.assertIn(k, states)
            store(k, body)
            states[k] = "missing" if body is None else "invalid"
        return states

    def test_a_tree_with_damage_is_counted_and_drawn(self):
        self.fetch(self.out)

        def store(k, body):
            path = os.path.join(self.out, k + ".png")
            if body is None:
                os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(body)
        states = self.planted(store)
        before = tree(self.out)
        picture = os.path.join(self.work, "coverage.png")
        run = self.verify(self.out, "--picture", cli_path(picture))
        self.assert_counts(run, states)
        self.assertEqual(tree(self.out), before, "verify changes nothing")
        self.assert_picture(picture, states)
        # The run again repairs what verify found, and verify then finds it whole.
        self.fetch(self.out)
        again = self.verify(self.out)
        self.assert_counts(again, {k: "valid" for k in states})
        self.assertEqual(again.code, 0)
        text = self.run_cli("verify", cli_path(self.out), *self.area())
        self.assertEqual(text.code, 0, text.err)
        self.assertIn(f"total: {len(states)} tiles, {len(states)} stored, {len(states)} valid, 0 invalid, 0 missing",
                      text.out)

    def assert_picture(self, path, states):
        width, height, rows = read_palette_png(path)
        names = {rgb: name for name, rgb in self.COLOURS.items()}
        found = {}
        for row in rows:
            for rgb in row:
                self.assertIn(rgb, names)
                found[names[rgb]] = found.get(names[rgb], 0) + 1
        # The layout the help states: a panel per zoom from the top, 8 pixels apart, a tile a
        # square of 256 / N pixels (1 to 16) for a window N tiles across.
        expected = dict.fromkeys(self.COLOURS, 0)
        top, widest = 0, 0
        for zoom in self.ZOOMS:
            n = 2 ** zoom
            mine = [tuple(int(v) for v in k.split("/")[1:]) for k in states if k.startswith(f"{zoom}/")]
            min_x, max_x = min(x for x, _ in mine), max(x for x, _ in mine)
            min_y, max_y = min(y for _, y in mine), max(y for _, y in mine)
            side = max(max_x - min_x + 1, max_y - min_y + 1)
            block = max(1, min(16, 256 // side))
            w, h = (max_x - min_x + 1) * block, (max_y - min_y + 1) * block
            if zoom != self.ZOOMS[0]:
                top += 8
            # The box's edges in the panel's pixels, on its edge pixels when they lie on its edge.
            west, south, east, north = self.BOX

            def px(lon):
                return min(w - 1, max(0, math.floor((tile_x_of(lon, n) - min_x) * block)))

            def py(lat):
                return min(h - 1, max(0, math.floor((tile_y_of(lat, n) - min_y) * block)))
            columns, lines = {px(west), px(east)}, {py(north), py(south)}
            for y in range(h):
                for x in range(w):
                    got = names[rows[top + y][x]]
                    if x in columns or y in lines:
                        want = "outline"
                    else:
                        want = states[key(zoom, min_x + x // block, min_y + y // block)]
                    self.assertEqual(got, want, f"zoom {zoom} pixel {x},{y}")
                    expected[want] += 1
            top += h
            widest = max(widest, w)
        self.assertEqual((width, height), (widest, top))
        expected["background"] = width * height - sum(expected.values())
        self.assertEqual(found, {k: v for k, v in expected.items() if v})
        # Each damage shows: a tile of each state has pixels of its colour.
        for state in ("valid", "missing", "invalid"):
            self.assertGreater(found.get(state, 0), 0, state)

    def test_archives_with_damage_are_counted(self):
        formats = ["pmtiles"] + ([] if OPTIONS.wine else ["mbtiles"])
        for suffix in formats:
            with self.subTest(suffix):
                archive = os.path.join(self.work, "area." + suffix)
                self.fetch(archive)
                if suffix == "mbtiles":
                    def store(k, body):
                        z, x, y = (int(v) for v in k.split("/"))
                        con = sqlite3.connect(archive)
                        with con:
                            if body is None:
                                con.execute("DELETE FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=?",
                                            (z, x, 2 ** z - 1 - y))
                            else:
                                con.execute("UPDATE tiles SET tile_data=? WHERE zoom_level=? AND tile_column=? AND "
                                            "tile_row=?", (body, z, x, 2 ** z - 1 - y))
                        con.close()
                    states = self.planted(store)
                else:
                    # An archive's entry cannot be dropped or resized in place: a damaged byte of a
                    # tile's data, where the archive holds its bytes.
                    with open(archive, "rb") as f:
                        data = bytearray(f.read())
                    states = {k: "valid" for k in bbox_tiles(self.BOX, self.ZOOMS)}
                    for k in (key(4, 9, 5), key(5, 17, 9)):
                        tile = tileserver.make_tile(*(int(v) for v in k.split("/")))
                        at = bytes(data).find(tile)
                        self.assertGreater(at, 0, k)
                        data[at + len(tile) // 2] ^= 0x40
                        states[k] = "invalid"
                    with open(archive, "wb") as f:
                        f.write(data)
                with open(archive, "rb") as f:
                    before = f.read()
                names = sorted(os.listdir(self.work))
                self.assert_counts(self.verify(archive), states)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), before, "verify changes nothing")
                self.assertEqual(sorted(os.listdir(self.work)), names, "and makes nothing beside it")

    def test_what_verify_refuses(self):
        os.makedirs(self.out)
        cases = [
            (["verify"], "verify needs the output"),
            (["verify", "--zoom", "3"], "verify needs the output"),
            (["verify", cli_path(self.out), "--zoom", "3"], "no area"),
            (["verify", cli_path(self.out), *self.area(), "--out", cli_path(self.out)], "not --out"),
            (["verify", cli_path(self.out), *self.area(), "--picture", "map.gif"], "ending in .png"),
            ([*self.area(), "--url", self.server.url(), "--out", cli_path(self.out), "--picture", "m.png"],
             "--picture goes with vexlor-cli verify"),
            (["verify", cli_path(os.path.join(self.work, "none")), *self.area()], "no such folder"),
            (["verify", cli_path(os.path.join(self.work, "none.pmtiles")), *self.area()], "no such file"),
        ]
        if OPTIONS.wine:
            cases.append((["verify", cli_path(os.path.join(self.work, "a.mbtiles")), *self.area()],
                          "needs SQLite, which this Windows build lacks"))
        for args, says in cases:
            with self.subTest(args):
                run = self.run_cli(*args)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn(says, run.err)
                self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
        self.assertEqual(sorted(os.listdir(self.work)), ["stderr", "stdout", "tiles"])
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(self.server.requests(), [])
        # A picture that cannot be written: the counts are told, then why, exit 2.
        in_the_way = os.path.join(self.work, "folder.png")
        os.makedirs(in_the_way)
        run = self.run_cli("verify", cli_path(self.out), *self.area(), "--picture", cli_path(in_the_way))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("cannot write the picture", run.err)
        self.assertIn(f"total: {len(bbox_tiles(self.BOX, self.ZOOMS))} tiles, 0 stored", run.out)


class WindowsArchives(Case):
    """The Windows program has no SQLite: it refuses an MBTiles file before anything is sent."""

    def test_mbtiles_is_a_usage_error(self):
        if not OPTIONS.wine:
            self.skipTest("the Windows program's own refusal")
        archive = os.path.join(self.work, "area.mbtiles")
        for extra in ([], ["--format", "mbtiles"]):
            out = archive if not extra else os.path.join(self.work, "area")
            run = self.run_cli("--bbox", "0,0,1,1", "--zoom", "3", "--url", self.server.url(), "--out", cli_path(out),
                               *extra)
            self.assertEqual(run.code, 2, run.err)
            self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
            self.assertIn("needs SQLite, which this Windows build lacks", run.err)
            self.assertFalse(os.path.exists(out))
        self.assertEqual(self.server.requests(), [])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--fixture", nargs=3, metavar=("PORTFILE", "LOG", "CONNLOG"))
    parser.add_argument("--native-cli", help="the native vexlor-cli, run beside the Windows one")
    parser.add_argument("--npm-dir", help="where the npm package pmtiles is (or gets) installed")
    parser.add_argument("cases", nargs="*")
    OPTIONS = parser.parse_args()
    return run_cases(sys.modules[__name__], OPTIONS.cases)


if __name__ == "__main__":
    sys.exit(main())
