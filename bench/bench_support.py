"""What the download benchmarks share: the test tile server and the helpers they start and
stop, the tiles of a box, the check of a stored tree, timed runs, and ratios within a turn."""

import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "tileserver", "tileserver.py")
sys.path.insert(0, os.path.dirname(SERVER))
import tileserver  # noqa: E402,F401  (the bytes every stored tile must have)


class Failed(Exception):
    pass


def box_tiles(west, south, east, north, zoom):
    """The tiles the box covers (box edges here lie inside tiles, never on their edges)."""
    n = 2 ** zoom

    def column(lon):
        return int(math.floor((lon + 180.0) / 360.0 * n))

    def row(lat):
        r = math.radians(lat)
        return int(math.floor((1.0 - math.log(math.tan(r) + 1.0 / math.cos(r)) / math.pi) / 2.0 * n))
    return [(zoom, x, y) for x in range(column(west), column(east) + 1) for y in range(row(north), row(south) + 1)]


def start(args, port_file):
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise Failed(f"{args[1]} did not start")
        time.sleep(0.02)
    with open(port_file, encoding="ascii") as f:
        return proc, int(f.read().strip())


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Scratch:
    """A temporary folder and the servers started for a benchmark, all gone on close()."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def start(self, args, port_file):
        """start(), the process stopped at the end; returns its port."""
        proc, port = start(args, port_file)
        self.procs.append(proc)
        return port

    def start_tile_server(self, *extra):
        """The test tile server on 127.0.0.1 with its port file in the folder; returns its port."""
        port_file = os.path.join(self.work, "server.port")
        return self.start([sys.executable, SERVER, "--port", "0", "--port-file", port_file, *extra], port_file)

    def close(self):
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.work, ignore_errors=True)


def connects_since(conn_log, offset):
    with open(conn_log, "rb") as f:
        f.seek(offset)
        return sum(1 for line in f.read().split(b"\n") if line.startswith(b"CONNECT "))


def check_tree(out, tiles, tile_bytes, ending="png"):
    """Exactly the tiles below out as z/x/y.<ending>, each tile_bytes(z, x, y); raises Failed
    otherwise. What vexlor-cli keeps of a tree as a whole is no tile."""
    found = {}
    for base, folders, names in os.walk(out):
        # vexlor-cli's index of the tiles' validators is its own.
        if base == out and ".vexlor-cli-index" in folders:
            folders.remove(".vexlor-cli-index")
        for name in names:
            # So are the facts of the tree at its root.
            if base == out and name == "metadata.json":
                continue
            path = os.path.join(base, name)
            found[os.path.relpath(path, out).replace(os.sep, "/")] = path
    expected = {f"{z}/{x}/{y}.{ending}": (z, x, y) for z, x, y in tiles}
    if set(found) != set(expected):
        missing = sorted(set(expected) - set(found))[:5]
        extra = sorted(set(found) - set(expected))[:5]
        raise Failed(f"the tree differs from the list: missing {missing}, extra {extra}")
    for name, tile in expected.items():
        with open(found[name], "rb") as f:
            if f.read() != tile_bytes(*tile):
                raise Failed(f"{name} is not the server's tile")


def timed(args, quiet_errors=False):
    """Runs a program with no input and its output dropped: (exit code, seconds)."""
    begin = time.monotonic()
    code = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL if quiet_errors else None).returncode
    return code, time.monotonic() - begin


def curl_parallel(config):
    """curl fetching the URL list of a config file, two transfers at a time, keep-alive."""
    return ["curl", "--silent", "--no-progress-meter", "--fail", "--create-dirs", "--parallel", "--parallel-max",
            "2", "--config", config]


def ratio_within_turns(mine, theirs):
    """The median over the turns both ran of theirs' seconds over mine (runs as {turn: (seconds,
    ...)}): runs of one turn follow each other, so they share the machine's load."""
    return statistics.median(theirs[t][0] / mine[t][0] for t in mine if t in theirs)


def median_run(runs):
    """(median seconds, the connection counts seen, as "2/3") of runs [(seconds, connections)]."""
    return statistics.median(s for s, _ in runs), "/".join(sorted({str(c) for _, c in runs}, key=int))
