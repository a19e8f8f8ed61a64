#!/usr/bin/env python3
"""Download speed of vexlor-cli --accept jpeg against parallel curl on JPEG tiles, at 0 ms.

    bench/cli_jpeg_bench.py --cli build/native/cli/vexlor-cli [--repeat 15] [--before OTHER-CLI]

The sibling of bench/cli_bench.py for JPEG tiles: one test tile server on 127.0.0.1
(tests/tileserver/tileserver.py) sends the same list of about 1,000 tiles as JPEG (its
/as/jpeg/ route: quality 85, 256 px, made by cjpeg, under .png URLs and Content-Type
image/png) to two contenders, in turns:

    vexlor-cli --accept jpeg --connections 2   every tile checked whole before it is stored
    curl --parallel --parallel-max 2           one process, keep-alive, the URL list in a file

and, for what the JPEG check adds to a run, vexlor-cli on the same list as PNG tiles (the
server's usual tiles, /as/png/), stored as z/x/y.png: "vexlor-cli png".

With --before, another build of vexlor-cli (an older one, say) runs both of its contenders in
the same turns, so that a loaded machine weighs on the two builds alike.

Each run writes into an empty folder; afterwards the folder must hold exactly the tiles of
the list as z/x/y.jpg, each equal to the server's bytes, and the contender must have exited
with 0: anything else fails the benchmark. The table gives the median run (seconds and
tiles/s), the connections the server counted, and the ratio: the median within a turn of
curl's seconds over the contender's (above 1 is faster than curl).

Goal: vexlor-cli at least 0.9x parallel curl. Exit code 0 when every run was valid and the
goal met, 1 when a run failed, 3 when the goal was missed.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the sources for the imports below
from bench_support import (Failed, Scratch, box_tiles, check_tree, connects_since, curl_parallel,  # noqa: E402
                           median_run, ratio_within_turns, timed, tileserver)
from cli_bench import BOX, ZOOM  # noqa: E402  (the same list of tiles)

CONTENDERS = ["vexlor-cli", "curl --parallel", "vexlor-cli png"]
LABELS = {"vexlor-cli": "vexlor-cli --accept jpeg", "curl --parallel": "curl --parallel --parallel-max 2",
          "vexlor-cli png": "vexlor-cli (PNG tiles)",
          "before: vexlor-cli": "before: vexlor-cli --accept jpeg", "before: vexlor-cli png": "before: (PNG tiles)"}
BEFORE = []  # the --before build, when given


def check_kind(out, tiles, kind):
    """check_tree() of the server's tiles of kind (jpeg stored as .jpg)."""
    check_tree(out, tiles, lambda z, x, y: tileserver.encoded_tile(kind, z, x, y), "jpg" if kind == "jpeg" else kind)


def run_cli(cli, base, out, kind="jpeg"):
    west, south, east, north = BOX
    return [cli, "--bbox", f"{west},{south},{east},{north}", "--zoom", str(ZOOM), "--url", base + f"as/{kind}/",
            "--out", out, "--accept", kind, "--connections", "2", "--quiet"]


def kind_of(name):
    return "png" if name.endswith("vexlor-cli png") else "jpeg"


def timed_run(name, base, out, tiles, cli, work):
    """Runs one contender into out; returns the seconds it took."""
    if name.startswith("before: "):
        cli = BEFORE[0]
        name = name[len("before: "):]
    if name.startswith("vexlor-cli"):
        code, seconds = timed(run_cli(cli, base, out, kind_of(name)))
    else:
        config = os.path.join(work, "urls.txt")
        with open(config, "w", encoding="ascii") as f:
            for z, x, y in tiles:
                f.write(f'url = "{base}as/jpeg/{z}/{x}/{y}.png"\noutput = "{out}/{z}/{x}/{y}.jpg"\n')
        code, seconds = timed(curl_parallel(config), quiet_errors=True)
    if code != 0:
        raise Failed(f"{name} exited with {code}")
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--repeat", type=int, default=15, help="turns of both contenders")
    parser.add_argument("--before", help="another vexlor-cli, run in the same turns")
    args = parser.parse_args()
    tiles = box_tiles(*BOX, ZOOM)
    if args.before:
        BEFORE.append(args.before)
        CONTENDERS.extend(["before: vexlor-cli", "before: vexlor-cli png"])

    scratch = Scratch("vexlor-cli-jpeg-bench-")
    work = scratch.work
    conn_log = os.path.join(work, "connections")
    results = {}
    try:
        port = scratch.start_tile_server("--conn-log", conn_log, "--idle-exit", "900")
        base = f"http://127.0.0.1:{port}/"
        # The encoder runs once per tile: a warm-up run fills the server's cache (and this
        # process's, which the checks read) before any timing.
        for kind in ("jpeg", "png"):
            for z, x, y in tiles:
                tileserver.encoded_tile(kind, z, x, y)
            warm = os.path.join(work, "warm")
            if subprocess.run(run_cli(args.cli, base, warm, kind), stdout=subprocess.DEVNULL).returncode != 0:
                raise Failed(f"the warm-up run of vexlor-cli on {kind} tiles failed")
            check_kind(warm, tiles, kind)
            shutil.rmtree(warm)

        for turn in range(args.repeat):
            for name in CONTENDERS:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                offset = os.path.getsize(conn_log)
                seconds = timed_run(name, base, out, tiles, args.cli, work)
                check_kind(out, tiles, kind_of(name))
                results.setdefault(name, {})[turn] = (seconds, connects_since(conn_log, offset))
                print(f"  {name}, run {turn + 1}: {seconds:.3f} s", file=sys.stderr)
    except Failed as e:
        print(f"benchmark failed: {e}")
        return 1
    finally:
        scratch.close()

    def ratio(name, reference):
        return ratio_within_turns(results[name], results[reference])

    print(f"{len(tiles)} JPEG tiles (quality 85, 256 px), zoom {ZOOM}, RTT 0 ms; seconds and tiles/s: the median "
          f"run; ratio: the median of curl's seconds over the contender's within a turn")
    print(f"{'contender':<34} {'runs':>4} {'seconds':>8} {'tiles/s':>8} {'conns':>6} {'vs parallel curl':>17}")
    for name in CONTENDERS:
        runs = list(results[name].values())
        seconds, conns = median_run(runs)
        print(f"{LABELS[name]:<34} {len(runs):>4} {seconds:>8.3f} {len(tiles) / seconds:>8.1f} {conns:>6} "
              f"{ratio(name, 'curl --parallel'):>16.2f}x")
    met = ratio("vexlor-cli", "curl --parallel") >= 0.9
    print(f"goal at 0 ms at least 0.9x parallel curl: {'met' if met else 'MISSED'}")
    return 0 if met else 3


if __name__ == "__main__":
    sys.exit(main())
