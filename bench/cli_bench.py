#!/usr/bin/env python3
"""Download speed of vexlor-cli against curl, at 0 ms and at a real network's round trip.

    bench/cli_bench.py --cli build/native/cli/vexlor-cli [--rtt 0,20] [--repeat 3]

One test tile server on 127.0.0.1 (tests/tileserver/tileserver.py); for a round trip above
0 ms a delaying proxy in front of it (bench/latency_proxy.py) charges one round trip for
every new connection and one for every request. The same list of about 1,000 tiles goes to
three contenders:

    vexlor-cli --connections 2
    curl --parallel --parallel-max 2     one process, keep-alive, the URL list in a config file
    curl loop                            one curl process, hence one new connection, per tile

and, at 0 ms, vexlor-cli again with the same list into each of its one-file archives:

    vexlor-cli mbtiles                   --out FILE.mbtiles
    vexlor-cli pmtiles                   --out FILE.pmtiles (the archive is written at the end)

Each run writes into an empty folder (or a new archive); afterwards the folder must hold
exactly the tiles of the list, each equal to the server's bytes (an archive is read back:
MBTiles by SQLite, PMTiles by the npm package pmtiles through tests/cli/pmtiles_read.mjs,
installed into --npm-dir when missing), and the contender must have exited with 0:
anything else fails the benchmark. The connection count is the server's (its connection
log). Each contender runs --repeat times, in turns (at 0 ms, where a run lasts some tenths of
a second, vexlor-cli and parallel curl take --repeat-fast turns); the table gives the median
run, and each ratio is the median of the ratios within a turn.

Goals: at 20 ms vexlor-cli within 10 % of parallel curl and at least 3x the loop; at 0 ms at
least 1.0x parallel curl, and each archive at most 10 % slower than the folder tree (the
median within a turn of the archive's seconds over the tree's is at most 1.10). Exit code 0 when every run was valid and every goal met, 1 when a
run failed, 3 when a goal was missed.
"""

import argparse
import base64
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the sources for the imports below
from bench_support import (Failed, Scratch, box_tiles, check_tree, connects_since, curl_parallel,  # noqa: E402
                           median_run, ratio_within_turns, timed, tileserver)
PROXY = os.path.join(HERE, "latency_proxy.py")
PMTILES_READER = os.path.join(HERE, "..", "tests", "cli", "pmtiles_read.mjs")
PMTILES_PACKAGE = "pmtiles@4.5.0"
ARCHIVES = {"vexlor-cli mbtiles": ".mbtiles", "vexlor-cli pmtiles": ".pmtiles"}

# About 1,000 tiles: a box over the Carpathian basin at zoom 11.
BOX = (16.0, 45.5, 23.0, 48.5)
ZOOM = 11


def check_tiles(found, tiles, what):
    expected = {f"{z}/{x}/{y}": (z, x, y) for z, x, y in tiles}
    if set(found) != set(expected):
        missing = sorted(set(expected) - set(found))[:5]
        raise Failed(f"{what} differs from the list: missing {missing}")
    for name, tile in expected.items():
        if found[name] != tileserver.make_tile(*tile):
            raise Failed(f"{name} in {what} is not the server's tile")


def check_mbtiles(path, tiles):
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall()
    finally:
        con.close()
    check_tiles({f"{z}/{x}/{2 ** z - 1 - row}": bytes(data) for z, x, row, data in rows}, tiles, path)


def pmtiles_modules(folder):
    if not os.path.exists(os.path.join(folder, "node_modules", "pmtiles", "package.json")):
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", PMTILES_PACKAGE],
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise Failed(f"npm install {PMTILES_PACKAGE} failed: {done.stderr.decode()[-300:]}")
    return folder


def check_pmtiles(path, tiles, modules, work):
    wanted, out = os.path.join(work, "wanted.json"), os.path.join(work, "read.json")
    with open(wanted, "w", encoding="ascii") as f:
        json.dump([list(t) for t in tiles], f)
    done = subprocess.run(["node", PMTILES_READER, modules, path, wanted, out], stdin=subprocess.DEVNULL,
                          capture_output=True)
    if done.returncode != 0:
        raise Failed(f"the PMTiles reader failed on {path}: {done.stderr.decode()[-300:]}")
    with open(out, encoding="utf-8") as f:
        read = json.load(f)["tiles"]
    check_tiles({k: base64.b64decode(v) for k, v in read.items() if v is not None}, tiles, path)


def run_cli(cli, base, out):
    west, south, east, north = BOX
    return [cli, "--bbox", f"{west},{south},{east},{north}", "--zoom", str(ZOOM), "--url", base, "--out", out,
            "--connections", "2", "--quiet"]


def curl_config(base, out, tiles, path):
    with open(path, "w", encoding="ascii") as f:
        for z, x, y in tiles:
            f.write(f'url = "{base}{z}/{x}/{y}.png"\noutput = "{out}/{z}/{x}/{y}.png"\n')


def timed_run(name, base, out, tiles, cli, work):
    """Runs one contender into out; returns the seconds it took."""
    if name == "vexlor-cli" or name in ARCHIVES:
        code, seconds = timed(run_cli(cli, base, out))
    elif name == "curl --parallel":
        config = os.path.join(work, "urls.txt")
        curl_config(base, out, tiles, config)
        code, seconds = timed(curl_parallel(config), quiet_errors=True)
    else:
        begin = time.monotonic()
        code = 0
        for z, x, y in tiles:
            code, _ = timed(["curl", "--silent", "--show-error", "--fail", "--create-dirs", "-o",
                             f"{out}/{z}/{x}/{y}.png", f"{base}{z}/{x}/{y}.png"])
            if code != 0:
                break
        seconds = time.monotonic() - begin
    if code != 0:
        raise Failed(f"{name} exited with {code}")
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--rtt", default="0,20", help="round trips in ms, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--repeat-fast", type=int, default=15,
                        help="turns of vexlor-cli, its archives and parallel curl at 0 ms")
    parser.add_argument("--npm-dir", help="where the npm package pmtiles is (or gets) installed "
                        "(default: npm beside the program's folder)")
    args = parser.parse_args()
    rtts = [float(v) for v in args.rtt.split(",")]
    tiles = box_tiles(*BOX, ZOOM)
    contenders = ["vexlor-cli", "curl --parallel", "curl loop"] + list(ARCHIVES)
    npm_dir = args.npm_dir or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.cli))), "npm")

    scratch = Scratch("vexlor-cli-bench-")
    work = scratch.work
    conn_log = os.path.join(work, "connections")
    results = {}
    try:
        server_port = scratch.start_tile_server("--conn-log", conn_log, "--idle-exit", "900")
        # Every tile once, so that the server's cache holds them before any timing.
        for z, x, y in tiles:
            tileserver.make_tile(z, x, y)
        warm = os.path.join(work, "warm")
        if timed(run_cli(args.cli, f"http://127.0.0.1:{server_port}/", warm))[0] != 0:
            raise Failed("the warm-up run of vexlor-cli failed")
        check_tree(warm, tiles, tileserver.make_tile)
        shutil.rmtree(warm)

        for rtt in rtts:
            port = server_port
            if rtt > 0:
                port_file = os.path.join(work, f"proxy-{rtt}.port")
                port = scratch.start([sys.executable, PROXY, "--upstream", str(server_port), "--rtt-ms", str(rtt),
                                      "--port-file", port_file], port_file)
            base = f"http://127.0.0.1:{port}/"
            # At 0 ms a run lasts some tenths of a second: the two fast contenders take more
            # turns there, the loop its usual number.
            turns = max(args.repeat, args.repeat_fast) if rtt == 0 else args.repeat
            for turn in range(turns):
                for name in contenders:
                    if name == "curl loop" and turn >= args.repeat:
                        continue
                    if name in ARCHIVES and rtt != 0:
                        continue
                    out = os.path.join(work, "out" + ARCHIVES.get(name, ""))
                    shutil.rmtree(out, ignore_errors=True)
                    if os.path.isfile(out):
                        os.remove(out)
                    offset = os.path.getsize(conn_log)
                    seconds = timed_run(name, base, out, tiles, args.cli, work)
                    if name == "vexlor-cli mbtiles":
                        check_mbtiles(out, tiles)
                    elif name == "vexlor-cli pmtiles":
                        check_pmtiles(out, tiles, pmtiles_modules(npm_dir), work)
                    else:
                        check_tree(out, tiles, tileserver.make_tile)
                    if os.path.exists(out + ".resume"):
                        raise Failed(f"{name} left its sidecar")
                    results.setdefault((rtt, name), {})[turn] = (seconds, connects_since(conn_log, offset))
                    print(f"  {rtt:g} ms, {name}, run {turn + 1}: {seconds:.2f} s", file=sys.stderr)
    except Failed as e:
        print(f"benchmark failed: {e}")
        return 1
    finally:
        scratch.close()

    # A ratio is the median over the turns of one contender's speed against the other's in
    # the same turn: runs of one turn follow each other, so they share the machine's load.
    def ratio(rtt, name, reference):
        return ratio_within_turns(results[(rtt, name)], results[(rtt, reference)])

    print(f"{len(tiles)} tiles, zoom {ZOOM}; seconds and tiles/s: the median run; ratios: the median of the "
          f"ratios within a turn; connections as the server counted them")
    print(f"{'RTT':>6}  {'contender':<19} {'runs':>4} {'seconds':>8} {'tiles/s':>8} {'conns':>6} "
          f"{'vs parallel':>11} {'vs loop':>8}")
    for rtt in rtts:
        for name in contenders:
            if (rtt, name) not in results:
                continue
            runs = list(results[(rtt, name)].values())
            seconds, conns = median_run(runs)
            print(f"{rtt:>4g}ms  {name:<19} {len(runs):>4} {seconds:>8.2f} {len(tiles) / seconds:>8.1f} {conns:>6} "
                  f"{ratio(rtt, name, 'curl --parallel'):>10.2f}x {ratio(rtt, name, 'curl loop'):>7.2f}x")

    goals = []
    if 20.0 in rtts:
        goals.append(("at 20 ms within 10 % of parallel curl", ratio(20.0, "vexlor-cli", "curl --parallel") >= 0.9))
        goals.append(("at 20 ms at least 3x the loop", ratio(20.0, "vexlor-cli", "curl loop") >= 3))
    if 0.0 in rtts:
        goals.append(("at 0 ms at least 1.0x parallel curl", ratio(0.0, "vexlor-cli", "curl --parallel") >= 1.0))
        # An archive's cost: its seconds over the tree's, within a turn.
        for name in ARCHIVES:
            cost = 1 / ratio(0.0, name, "vexlor-cli")
            print(f"{name}: {cost:.3f}x the seconds of the folder tree (median within a turn)")
            goals.append((f"at 0 ms {name} at most 10 % slower than the folder tree", cost <= 1.10))
    for text, met in goals:
        print(f"goal {text}: {'met' if met else 'MISSED'}")
    return 0 if all(met for _, met in goals) else 3


if __name__ == "__main__":
    sys.exit(main())
