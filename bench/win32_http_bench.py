#!/usr/bin/env python3
"""The Win32 HTTP layer under wine, cross builds against a reference build, in one run.

    bench/win32_http_bench.py --session build/win-test --ref old=build/win-old --build new=build/win-test
                              [--build other=DIR ...] [--native-cli build/native/cli/vexlor-cli] [--turns 15]

Every build folder is a cross build holding libvexlor_core.a (and cli/vexlor-cli.exe for the
cli path); this script compiles bench/win32_http_timer.cpp against each build's core (and its
own source tree's headers) into the build folder. A build of a tree from before the engine's
connections or the cli takes part in the paths it has; the reference must have all three. All programs run in the wine session of --session
(tests/wine/session.sh start), against one test tile server on 127.0.0.1. Three ways of
fetching, each over 169 tiles (13 x 13) and 506 tiles (22 x 23) of zoom 11 (--sets; 2025 tiles,
45 x 45, on request):

    fetch      the dialog's worker: CMainDlg::FetchUrlToFile tile after tile, a session
               of its own for each, into files (win32_http_timer.exe fetch)
    keepalive  the engine's connections: two threads, each one TileConnection kept for
               all its tiles (win32_http_timer.exe keepalive ... 2)
    cli        vexlor-cli.exe --connections 2, timed from outside (process start included);
               --native-cli adds the native build's vexlor-cli as a further reference

fetch and keepalive time their fetches themselves. Every run starts in an empty folder and
must leave exactly the tiles of its set, each equal to the server's bytes, and exit 0:
anything else fails the benchmark (exit 1). In every turn each contender runs once, in an
order that rotates from turn to turn; the table gives the median seconds and, for each
build, the median over the turns of its time divided by the reference's time in the same
turn (below 1: faster than the reference).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
WINE_RUN = os.path.join(SRC, "cmake", "wine-run.sh")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the sources for the imports below
from bench_support import Failed, Scratch, box_tiles, check_tree, tileserver  # noqa: E402

ZOOM = 11
# Box edges inside tiles, never on their edges.
SETS = {
    169: (20.443, 45.497, 22.623, 47.004),
    506: (20.443, 44.251, 24.205, 47.004),
    2025: (20.443, 41.416, 28.248, 47.004),  # --sets 169,506,2025: where starting up weighs less
}
PATHS = ["fetch", "keepalive", "cli"]
WIN_LIBS = ["-lwininet", "-lws2_32", "-lcomctl32", "-lshell32", "-lole32", "-lgdi32", "-luser32", "-lkernel32"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def source_of(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    raise Failed(f"{build} is no configured build folder")


def compile_bench(build):
    exe = os.path.join(build, "win32_http_timer.exe")
    core = os.path.join(build, "libvexlor_core.a")
    source = os.path.join(HERE, "win32_http_timer.cpp")
    if not os.path.exists(core):
        raise Failed(f"{build}: build vexlor_core first")
    if os.path.exists(exe) and os.path.getmtime(exe) > max(os.path.getmtime(core), os.path.getmtime(source)):
        return exe
    args = ["x86_64-w64-mingw32-g++-posix", "-O2", "-std=c++17", "-DUNICODE", "-D_UNICODE", "-DWIN32_LEAN_AND_MEAN",
            "-DNOMINMAX", "-D_WIN32_WINNT=0x0601", "-I" + source_of(build), "-I" + os.path.join(build, "generated"),
            source, core] + WIN_LIBS + ["-static", "-municode", "-o", exe]
    if subprocess.run(args).returncode != 0:
        raise Failed(f"could not compile the bench program for {build}")
    return exe


class Runner:
    def __init__(self, session, work):
        self.env = dict(os.environ, VEXLOR_BUILD_DIR=os.path.abspath(session))
        self.work = work

    def run(self, args, wine=True):
        """Runs a program with its output in a file (never a pipe: wine); returns (code, output, seconds)."""
        log = os.path.join(self.work, "run.log")
        with open(log, "wb") as out:
            begin = time.monotonic()
            code = subprocess.run(([WINE_RUN] if wine else []) + args, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, env=self.env).returncode
            seconds = time.monotonic() - begin
        with open(log, encoding="utf-8", errors="replace") as f:
            return code, f.read(), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--session", required=True, help="cross build folder whose wine session runs everything")
    parser.add_argument("--ref", required=True, help="NAME=BUILD of the reference")
    parser.add_argument("--build", action="append", default=[], help="NAME=BUILD of a contender (repeatable)")
    parser.add_argument("--native-cli", help="the native vexlor-cli, a further reference on the cli path")
    parser.add_argument("--turns", type=int, default=15)
    parser.add_argument("--sets", default="169,506")
    args = parser.parse_args()

    builds = []
    for entry in [args.ref] + args.build:
        name, _, folder = entry.partition("=")
        if not name or not folder:
            parser.error(f"{entry}: want NAME=BUILD")
        builds.append((name, os.path.abspath(folder)))
    ref = builds[0][0]
    sets = [int(v) for v in args.sets.split(",")]
    if not os.path.exists(os.path.join(args.session, "wine-session.env")):
        print(f"no wine session in {args.session}: tests/wine/session.sh start {args.session}")
        return 1

    scratch = Scratch("vexlor-win32-http-bench-")
    work = scratch.work
    runner = Runner(args.session, work)
    results = {}  # (tiles, path, contender) -> {turn: seconds}
    try:
        programs = {name: (compile_bench(folder), os.path.join(folder, "cli", "vexlor-cli.exe"))
                    for name, folder in builds}
        paths_of = {}
        for name, folder in builds:
            paths_of[name] = ["fetch"]
            if os.path.exists(os.path.join(source_of(folder), "download", "connection.h")):
                paths_of[name].append("keepalive")
            if os.path.exists(programs[name][1]):
                paths_of[name].append("cli")
        if paths_of[ref] != PATHS:
            raise Failed(f"the reference {ref} lacks a path: it has {paths_of[ref]}")
        port = scratch.start_tile_server("--idle-exit", "1800")
        base = f"http://127.0.0.1:{port}/"
        tiles = {n: box_tiles(*SETS[n], ZOOM) for n in sets}
        expected = {}
        for n in sets:
            if len(tiles[n]) != n:
                raise Failed(f"the box of {n} tiles holds {len(tiles[n])}")
            with open(os.path.join(work, f"list{n}"), "w", encoding="ascii") as f:
                f.writelines(f"{z}/{x}/{y}\n" for z, x, y in tiles[n])
            for t in tiles[n]:
                expected[t] = tileserver.make_tile(*t)

        def command(contender, n, path, out):
            west, south, east, north = SETS[n]
            cli_args = ["--bbox", f"{west},{south},{east},{north}", "--zoom", str(ZOOM), "--url", base,
                        "--connections", "2", "--quiet"]
            if contender == "native":
                return [args.native_cli] + cli_args + ["--out", out], False
            bench, cli = programs[contender]
            if path == "cli":
                return [cli] + cli_args + ["--out", windows_path(out)], True
            extra = ["2"] if path == "keepalive" else []
            return [bench, path, base, windows_path(os.path.join(work, f"list{n}")), windows_path(out)] + extra, True

        def one_run(contender, n, path):
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            cmd, wine = command(contender, n, path, out)
            code, output, seconds = runner.run(cmd, wine)
            if code != 0:
                raise Failed(f"{contender} {path} {n} tiles exited with {code} after {seconds:.2f} s:\n"
                             f"{output.strip()[:3000]}")
            if path != "cli":
                lines = [ln for ln in output.splitlines() if ln.startswith("seconds: ")]
                if not lines:
                    raise Failed(f"{contender} {path} printed no time: {output.strip()[-400:]}")
                seconds = float(lines[-1].split()[1])
            check_tree(out, tiles[n], lambda *tile: expected[tile])
            return seconds

        # The server makes each tile once; every build's programs start once before timing.
        for n in sets:
            for name, _ in builds:
                for path in paths_of[name]:
                    one_run(name, n, path)

        for turn in range(args.turns):
            for n in sets:
                for path in PATHS:
                    contenders = [name for name, _ in builds if path in paths_of[name]]
                    contenders += ["native"] if path == "cli" and args.native_cli else []
                    shift = turn % len(contenders)
                    for contender in contenders[shift:] + contenders[:shift]:
                        seconds = one_run(contender, n, path)
                        results.setdefault((n, path, contender), {})[turn] = seconds
            print(f"  turn {turn + 1} of {args.turns} done", file=sys.stderr)
    except Failed as e:
        print(f"benchmark failed: {e}")
        return 1
    finally:
        scratch.close()

    print(f"{args.turns} turns; seconds: the median run; time/{ref}: the median over the turns of the "
          f"contender's time over {ref}'s in the same turn (below 1 is faster), and the middle half of those")
    print(f"{'tiles':>5}  {'path':<10} {'contender':<10} {'seconds':>8} {'tiles/s':>8} {'time/' + ref:>10} "
          f"{'middle half':>12}")
    for n in sets:
        for path in PATHS:
            mine = results[(n, path, ref)]
            for contender in [name for name, _ in builds] + (["native"] if path == "cli" and args.native_cli else []):
                if (n, path, contender) not in results:
                    continue
                runs = results[(n, path, contender)]
                seconds = statistics.median(runs.values())
                ratios = [runs[t] / mine[t] for t in runs]
                low, middle, high = (statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1
                                     else ratios * 3)
                print(f"{n:>5}  {path:<10} {contender:<10} {seconds:>8.3f} {n / seconds:>8.0f} "
                      f"{middle:>10.2f} {low:>6.2f}-{high:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
