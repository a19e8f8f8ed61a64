#!/usr/bin/env python3
"""Download speed of the dialog (vexlor.exe under wine) against vexlor-cli, at a real network's round trip.

    bench/dialog_bench.py --native build/native --cross build/win-test [--rtt 20,80] [--rounds 5]
                          [--no-wine-cli]

Needs build/native's vexlor-cli and build/win-test's vexlor.exe, tests/e2e/vexlor_e2e.exe and
(unless --no-wine-cli) cli/vexlor-cli.exe. Uses the wine session of the cross build folder
(tests/wine/session.sh), starting one and stopping it at the end when none runs.

One test tile server on 127.0.0.1 (tests/tileserver/tileserver.py, with its connection log)
behind the delaying proxy bench/latency_proxy.py, which charges one round trip for every new
connection and one for every request. The same 506 tiles (zoom 12, center 0,10, range 105 km:
columns 2151-2172, rows 2037-2059) go to each contender:

    dialog           the real vexlor.exe under wine, driven by the end-to-end driver (scenario
                     download_timed_area): Start, two keep-alive connections; timed by the driver
                     from the click on Start to the button reading "Start" again, so Start's own
                     fetch of the center tile is in it
    vexlor-cli       the native build, --connections 2 (libcurl); timed around the process
    vexlor-cli.exe   the Windows build under wine, --connections 2 (WinInet); timed around the
                     process (wine starts one in about 0.05 s here)

Each round runs every contender once, the order turning by one each round; the table gives each
contender's median over the rounds, and each ratio to vexlor-cli is the median of the ratios
within a round (runs of one round follow each other, so they share the machine's load). The
bound is tiles x RTT / 2: two connections, one round trip per request, nothing else. The proxy's
timers and the server add some 2 ms to every request on a machine of ours, so that vexlor-cli
itself stays some 9 % (20 ms) and 3 % (80 ms) above it.

Like with like: every run must end with exactly the tiles of the window stored, each equal to
the server's bytes, and the contender must have exited with 0 (the dialog's scenario checks its
fields and that no message box came); anything else fails the benchmark (exit 1) with what
happened. The connections are those the server's connection log shows for the run: "2 (255+253)"
is two connections that carried 255 and 253 requests (the dialog's hold the two center-tile
fetches of Calculate and Start as well; a connection that carried no request, such as the
driver's check that the server answers, is not counted).

Goals, at every RTT: the dialog over exactly two connections, at most two open at once; the
dialog within 15 % of the bound and within 10 % of vexlor-cli. Exit code 0 when every run was
valid and every goal met, 1 when a run failed, 3 when a goal was missed.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SERVER = os.path.join(SOURCE, "tests", "tileserver", "tileserver.py")
PROXY = os.path.join(HERE, "latency_proxy.py")
SESSION = os.path.join(SOURCE, "tests", "wine", "session.sh")
WINE_RUN = os.path.join(SOURCE, "cmake", "wine-run.sh")
sys.path.insert(0, os.path.dirname(SERVER))
import tileserver  # noqa: E402  (the bytes every stored tile must have)
sys.path.insert(0, HERE)
from bench_support import Failed, start, stop  # noqa: E402  (the server and proxy started and stopped alike)

# The dialog's Calculate inputs and the window they give: 22 x 23 = 506 tiles.
LAT, LON, RANGE_KM, ZOOM = "0", "10", "105", 12
COLUMNS = range(2151, 2173)
ROWS = range(2037, 2060)
TILES = [(ZOOM, x, y) for x in COLUMNS for y in ROWS]
SCENARIO = "download_timed_area"

DIALOG, CLI, WINE_CLI = "dialog", "vexlor-cli", "vexlor-cli.exe"
BOUND_GOAL = 1.15
CLI_GOAL = 1.10


def tail(path, lines=20):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:]).rstrip()
    except OSError:
        return "(no output)"


def check_tree(out):
    """Exactly the window's tiles below out, each the server's bytes; raises Failed otherwise."""
    found = {}
    for base, _, names in os.walk(out):
        for name in names:
            path = os.path.join(base, name)
            found[os.path.relpath(path, out).replace(os.sep, "/")] = path
    expected = {f"{z}/{x}/{y}.png": (z, x, y) for z, x, y in TILES}
    if set(found) != set(expected):
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        raise Failed(f"the tree in {out} differs from the window: {len(missing)} tiles missing {missing[:5]}, "
                     f"{len(extra)} files not of the window {extra[:5]}")
    wrong = [name for name, tile in sorted(expected.items()) if read(found[name]) != tileserver.make_tile(*tile)]
    if wrong:
        raise Failed(f"{len(wrong)} stored tiles in {out} are not the server's bytes: {wrong[:5]}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Connections:
    """What the server's connection log shows from one offset on: the connections that carried
    requests, their requests each, and how many of them were open at once."""

    def __init__(self, conn_log, offset):
        with open(conn_log, "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
        current = {}    # port -> index of its open connection
        requests = []   # per connection
        opened, closed = [], []
        for n, line in enumerate(lines):
            parts = line.split(" ", 2)
            if len(parts) < 2:
                continue
            word, port = parts[0], parts[1]
            if word == "CONNECT":
                current[port] = len(requests)
                requests.append(0)
                opened.append(n)
                closed.append(len(lines))
            elif word == "REQUEST" and port in current:
                requests[current[port]] += 1
            elif word == "CLOSE" and port in current:
                closed[current.pop(port)] = n
        used = [i for i, r in enumerate(requests) if r > 0]
        self.requests = [requests[i] for i in used]
        # Open at once: the most used connections whose lives overlap at a CONNECT.
        self.most_open = max((sum(1 for j in used if opened[j] <= opened[i] < closed[j]) for i in used), default=0)

    def __str__(self):
        return f"{len(self.requests)} ({'+'.join(str(r) for r in self.requests)})"


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.native = os.path.abspath(args.native)
        self.cross = os.path.abspath(args.cross)
        self.cli = os.path.join(self.native, "cli", "vexlor-cli")
        self.exe = os.path.join(self.cross, "vexlor.exe")
        self.driver = os.path.join(self.cross, "tests", "e2e", "vexlor_e2e.exe")
        self.wine_cli = os.path.join(self.cross, "cli", "vexlor-cli.exe")
        self.tree = os.path.join(self.cross, "e2e-work", SCENARIO, "tiles")
        self.runs = 0

    def wine_env(self):
        env = dict(os.environ, VEXLOR_BUILD_DIR=self.cross)
        env["VEXLOR_E2E_AREA"] = f"{LAT},{LON},{RANGE_KM},{ZOOM}"
        return env

    def cli_args(self, program, base, out):
        return [program, "--center", f"{LAT},{LON}", "--radius", RANGE_KM, "--zoom", str(ZOOM), "--url", base,
                "--out", out, "--connections", "2", "--quiet"]

    def run(self, name, base, port_file):
        """Runs one contender into an empty tree; returns its seconds and the tree it wrote."""
        self.runs += 1
        log = os.path.join(self.work, f"run{self.runs}.log")
        with open(log, "w") as out_file:
            if name == DIALOG:
                shutil.rmtree(self.tree, ignore_errors=True)
                # Never a pipe for wine's output: a file.
                code = subprocess.run([WINE_RUN, self.driver, SCENARIO, "--build", "Z:" + self.cross,
                                       "--exe", "Z:" + self.exe, "--port-file", "Z:" + port_file],
                                      stdin=subprocess.DEVNULL, stdout=out_file, stderr=subprocess.STDOUT,
                                      env=self.wine_env()).returncode
                if code != 0:
                    raise Failed(f"the dialog's scenario exited with {code}:\n{tail(log)}")
                match = re.search(r"dialog: (\d+) tiles in ([0-9.]+) s", tail(log, 1000))
                if match is None:
                    raise Failed(f"the dialog's scenario printed no time:\n{tail(log)}")
                if int(match.group(1)) != len(TILES):
                    raise Failed(f"the dialog's Calculate counted {match.group(1)} tiles, not {len(TILES)}")
                return float(match.group(2)), self.tree
            out = os.path.join(self.work, "out")
            shutil.rmtree(out, ignore_errors=True)
            if name == CLI:
                args, env = self.cli_args(self.cli, base, out), None
            else:
                args, env = [WINE_RUN] + self.cli_args(self.wine_cli, base, "Z:" + out), self.wine_env()
            begin = time.monotonic()
            code = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out_file, stderr=subprocess.STDOUT,
                                  env=env).returncode
            seconds = time.monotonic() - begin
        if code != 0:
            raise Failed(f"{name} exited with {code}:\n{tail(log)}")
        return seconds, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", required=True, help="the native build folder (cli/vexlor-cli)")
    parser.add_argument("--cross", required=True, help="the cross build folder (vexlor.exe, the e2e driver)")
    parser.add_argument("--rtt", default="20,80", help="round trips in ms, comma-separated, each above 0")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-wine-cli", action="store_true", help="leave vexlor-cli.exe out")
    args = parser.parse_args()
    rtts = [float(v) for v in args.rtt.split(",")]
    if any(rtt <= 0 for rtt in rtts) or args.rounds < 1:
        parser.error("every RTT above 0 and at least one round")
    contenders = [DIALOG, CLI] + ([] if args.no_wine_cli else [WINE_CLI])

    work = tempfile.mkdtemp(prefix="vexlor-dialog-bench-")
    bench = Bench(args, work)
    procs = []
    started_session = False
    results = {}    # (rtt, name) -> {round: (seconds, Connections)}
    try:
        for path in [bench.cli, bench.exe, bench.driver] + ([] if args.no_wine_cli else [bench.wine_cli]):
            if not os.path.isfile(path):
                raise Failed(f"missing {path} (build vexlor-cli natively; vexlor, vexlor_e2e, vexlor-cli "
                             f"in the cross build)")
        conn_log = os.path.join(work, "connections")
        server, server_port = start([sys.executable, SERVER, "--port", "0", "--port-file",
                                     os.path.join(work, "server.port"), "--conn-log", conn_log,
                                     "--idle-exit", "900"], os.path.join(work, "server.port"))
        procs.append(server)
        if not os.path.isfile(os.path.join(bench.cross, "wine-session.env")):
            subprocess.run(["sh", SESSION, "start", bench.cross], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            started_session = True

        # The window as vexlor-cli computes it, and a pass that has the server make every tile
        # before any timing.
        direct = f"http://127.0.0.1:{server_port}/"
        dry = subprocess.run(bench.cli_args(bench.cli, direct, os.path.join(work, "dry")) + ["--dry-run"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if f"total: {len(TILES)} tiles" not in dry.stdout:
            raise Failed(f"vexlor-cli plans another window than {len(TILES)} tiles: {dry.stdout.strip()}")
        warm = os.path.join(work, "warm")
        if subprocess.run(bench.cli_args(bench.cli, direct, warm), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL).returncode != 0:
            raise Failed("the warm-up run of vexlor-cli failed")
        check_tree(warm)
        shutil.rmtree(warm)

        for rtt in rtts:
            port_file = os.path.join(work, f"proxy-{rtt:g}.port")
            proxy, _ = start([sys.executable, PROXY, "--upstream", str(server_port), "--rtt-ms", str(rtt),
                              "--port-file", port_file], port_file)
            procs.append(proxy)
            with open(port_file, encoding="ascii") as f:
                base = f"http://127.0.0.1:{f.read().strip()}/"
            for turn in range(args.rounds):
                order = contenders[turn % len(contenders):] + contenders[:turn % len(contenders)]
                for name in order:
                    offset = os.path.getsize(conn_log)
                    seconds, tree = bench.run(name, base, port_file)
                    try:
                        check_tree(tree)
                    except Failed as e:
                        raise Failed(f"{name} at {rtt:g} ms, round {turn + 1}: {e}")
                    # The last CLOSE lines of a run may come a moment after it ends.
                    time.sleep(0.2)
                    conns = Connections(conn_log, offset)
                    results.setdefault((rtt, name), {})[turn] = (seconds, conns)
                    print(f"  {rtt:g} ms, round {turn + 1}, {name}: {seconds:.2f} s, connections {conns}",
                          file=sys.stderr, flush=True)
            stop(proxy)
            procs.remove(proxy)
    except Failed as e:
        print(f"dialog benchmark FAILED: {e}")
        return 1
    finally:
        for p in procs:
            stop(p)
        if started_session:
            subprocess.run(["sh", SESSION, "stop", bench.cross], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    def to_cli(rtt, name):
        mine, theirs = results[(rtt, name)], results[(rtt, CLI)]
        return statistics.median(mine[t][0] / theirs[t][0] for t in mine)

    def seconds(rtt, name):
        return statistics.median(s for s, _ in results[(rtt, name)].values())

    print(f"{len(TILES)} tiles, zoom {ZOOM}, every one stored and equal to the server's bytes in every run; "
          f"{args.rounds} rounds")
    print("seconds, tiles/s: the median run; bound: tiles x RTT / 2; vs bound: seconds / bound; "
          "vs vexlor-cli: the median of seconds / vexlor-cli's seconds within a round (1.00 = as fast)")
    print(f"{'contender':<15} {'RTT':>6} {'seconds':>8} {'tiles/s':>8} {'connections (median run)':<26} "
          f"{'vs bound':>8} {'vs vexlor-cli':>13}")
    for rtt in rtts:
        bound = len(TILES) * rtt / 1000.0 / 2
        for name in contenders:
            s = seconds(rtt, name)
            runs = sorted(results[(rtt, name)].values(), key=lambda run: run[0])
            conns = runs[(len(runs) - 1) // 2][1]
            print(f"{name:<15} {rtt:>4g}ms {s:>8.2f} {len(TILES) / s:>8.1f} {str(conns):<26} "
                  f"{s / bound:>8.3f} {to_cli(rtt, name):>13.3f}")
        print(f"{'(bound)':<15} {rtt:>4g}ms {bound:>8.2f} {len(TILES) / bound:>8.1f}")

    goals = []
    for rtt in rtts:
        bound = len(TILES) * rtt / 1000.0 / 2
        runs = results[(rtt, DIALOG)].values()
        two = all(len(c.requests) == 2 and c.most_open == 2 and min(c.requests) > 1 for _, c in runs)
        goals.append((f"at {rtt:g} ms the dialog over two keep-alive connections in every run", two))
        goals.append((f"at {rtt:g} ms the dialog within {BOUND_GOAL - 1:.0%} of the bound "
                      f"({seconds(rtt, DIALOG) / bound:.3f})", seconds(rtt, DIALOG) / bound <= BOUND_GOAL))
        goals.append((f"at {rtt:g} ms the dialog within {CLI_GOAL - 1:.0%} of vexlor-cli "
                      f"({to_cli(rtt, DIALOG):.3f})", to_cli(rtt, DIALOG) <= CLI_GOAL))
    for text, met in goals:
        print(f"goal {text}: {'met' if met else 'MISSED'}")
    return 0 if all(met for _, met in goals) else 3


if __name__ == "__main__":
    sys.exit(main())
