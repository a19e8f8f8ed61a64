#!/usr/bin/env python3
"""vexlor-cli installed as a Linux tool: the files in their places, the man page and the completions.

    install_test.py --build DIR --cmake CMAKE --cli PATH --bindir D --mandir D --datadir D [Case ...]

Installs the native build (cmake --install) into a temporary prefix and under a
DESTDIR, and checks what landed there: the program, its man page, its bash and
zsh completions. What the man page and the completions must hold is read from
the help that the built program prints, so an option that one of them lacks, or
a value that one of them takes and another does not, fails here.
"""

import argparse
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import run_cases  # noqa: E402

OPTIONS = None  # the parsed command line, set in main()
PREFIX = None   # the temporary prefix the build was installed into, set in setUpModule
MANIFEST = None  # what that install wrote
HELP = None     # what the built program's --help printed
ENV = dict(os.environ, LC_ALL="C", MANPAGER="cat", PAGER="cat")
for variable in ("MANOPT", "MANPATH", "MANROFFOPT", "MANWIDTH"):
    ENV.pop(variable, None)

FORMATS = ["folder", "mbtiles", "pmtiles"]
FILE_OPTIONS = ["--area", "--along", "--job", "--out", "--picture"]


def run(args, env=None, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, env=env or ENV, timeout=timeout, **kwargs)


def help_options():
    """The option names of the help, in order, each with whether it takes the next word."""
    names = []
    for name in re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", HELP):
        if name not in names:
            names.append(name)
    valued = {}
    for line in HELP.splitlines():
        m = re.match(r"  (--[a-z0-9-]+)((?:, --[a-z0-9-]+)*)( [^ ])?", line)
        if not m:
            continue
        for name in [m.group(1)] + re.findall(r"--[a-z0-9-]+", m.group(2)):
            valued[name] = valued.get(name, False) or (bool(m.group(3)) and name == m.group(1))
    missing = [n for n in names if n not in valued]
    if missing:
        raise AssertionError(f"the help names {missing} but has no entry for them")
    return [(n, valued[n]) for n in names]


def installed(*parts):
    return os.path.join(PREFIX, *parts)


def man_page():
    return installed(OPTIONS.mandir, "man1", "vexlor-cli.1")


def bash_file():
    return installed(OPTIONS.datadir, "bash-completion", "completions", "vexlor-cli")


def zsh_dir():
    return installed(OPTIONS.datadir, "zsh", "site-functions")


def need(program):
    if shutil.which(program) is None:
        raise unittest.SkipTest(f"{program} is not installed (scripts/install-deps.sh installs it)")


def install(build, prefix=None, destdir=None):
    env = dict(ENV)
    if destdir:
        env["DESTDIR"] = destdir
    args = [OPTIONS.cmake, "--install", build] + (["--prefix", prefix] if prefix else [])
    done = run(args, env=env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    with open(os.path.join(build, "install_manifest.txt")) as f:
        return sorted(line.strip() for line in f if line.strip())


def setUpModule():
    global PREFIX, HELP, MANIFEST
    done = run([OPTIONS.cli, "--help"])
    if done.returncode != 0 or not done.stdout.startswith("Usage: vexlor-cli "):
        raise AssertionError(f"vexlor-cli --help: {done.returncode}: {done.stdout}{done.stderr}")
    HELP = done.stdout
    PREFIX = tempfile.mkdtemp(prefix="vexlor-install-")
    MANIFEST = install(OPTIONS.build, prefix=PREFIX)


def tearDownModule():
    if PREFIX:
        shutil.rmtree(PREFIX, ignore_errors=True)


class Dependencies(unittest.TestCase):
    """scripts/install-deps.sh asks apt for what is missing: all of it, or what the CLI needs."""

    def asked_for(self, *args):
        stubs = tempfile.mkdtemp(prefix="vexlor-apt-")
        try:
            log = os.path.join(stubs, "apt.log")
            for name, body in [("dpkg-query", "exit 1"), ("id", "echo 0"),
                               ("apt-get", f'echo "$@" >>"{log}"'), ("npm", "exit 0")]:
                path = os.path.join(stubs, name)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(path, 0o755)
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")
            env = dict(ENV, PATH=stubs + os.pathsep + "/usr/bin:/bin")
            done = run(["bash", script, *args], env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(log) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0].split(), ["update", "-q"])
            return lines[1].split()[4:]  # after "install -y -q --no-install-recommends"
        finally:
            shutil.rmtree(stubs, ignore_errors=True)

    def test_the_cli_alone_needs_no_wine(self):
        everything = self.asked_for()
        cli = self.asked_for("--cli")
        self.assertEqual(sorted(cli), sorted(["g++", "cmake", "ninja-build", "pkg-config", "python3",
                                              "libcurl4-openssl-dev", "libsqlite3-dev", "libjpeg62-turbo-dev", "libwebp-dev"]))
        self.assertTrue(set(cli) < set(everything))
        for windows in ("wine", "xvfb", "g++-mingw-w64-x86-64-posix"):
            self.assertIn(windows, everything)


class Install(unittest.TestCase):
    def expected(self, root):
        # (path, executable)
        return [
            (os.path.join(root, OPTIONS.bindir, "vexlor-cli"), True),
            (os.path.join(root, OPTIONS.mandir, "man1", "vexlor-cli.1"), False),
            (os.path.join(root, OPTIONS.datadir, "bash-completion", "completions", "vexlor-cli"), False),
            (os.path.join(root, OPTIONS.datadir, "zsh", "site-functions", "_vexlor-cli"), False),
        ]

    def check_tree(self, root, manifest, destdir=""):
        expected = self.expected(root)
        # The manifest names the files as installed, without DESTDIR.
        self.assertEqual(manifest, sorted(path[len(destdir):] for path, _ in expected), "what cmake --install installed")
        for path, executable in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path), f"{path} is missing")
                mode = stat.S_IMODE(os.stat(path).st_mode)
                if executable:
                    self.assertEqual(mode & 0o555, 0o555, f"{path}: mode {mode:o}")
                else:
                    self.assertEqual(mode & 0o111, 0, f"{path} is executable: mode {mode:o}")
                    self.assertEqual(mode & 0o444, 0o444, f"{path}: mode {mode:o}")
                    self.assertGreater(os.path.getsize(path), 0, path)
        # The installed program is the built one, and runs from its new place.
        program = expected[0][0]
        self.assertEqual(run([program, "--version"]).stdout, run([OPTIONS.cli, "--version"]).stdout)
        self.assertEqual(run([program, "--help"]).stdout, HELP)

    def test_a_prefix_gets_the_program_the_man_page_and_both_completions(self):
        self.check_tree(PREFIX, MANIFEST)

    def test_destdir_puts_the_configured_prefix_under_it(self):
        prefix = None
        with open(os.path.join(OPTIONS.build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_INSTALL_PREFIX:"):
                    prefix = line.split("=", 1)[1].strip()
        self.assertTrue(prefix and os.path.isabs(prefix), prefix)
        destdir = tempfile.mkdtemp(prefix="vexlor-destdir-")
        outside = [path for path, _ in self.expected(prefix)]
        before = [os.path.exists(path) for path in outside]
        try:
            manifest = install(OPTIONS.build, destdir=destdir)
            self.check_tree(destdir + prefix, manifest, destdir)
            self.assertEqual([os.path.exists(path) for path in outside], before, "files written outside DESTDIR")
        finally:
            shutil.rmtree(destdir, ignore_errors=True)

    def test_building_the_program_alone_makes_what_install_needs(self):
        generated = os.path.join(OPTIONS.build, "cli", "generated")
        made = [os.path.join(generated, name) for name in ("vexlor-cli.1", "vexlor-cli.bash", "_vexlor-cli")]
        for path in made:
            self.assertTrue(os.path.isfile(path), path)
            os.remove(path)
        built = run([OPTIONS.cmake, "--build", OPTIONS.build, "--target", "vexlor-cli"], timeout=300)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertEqual([p for p in made if not os.path.isfile(p)], [])

    def test_man_finds_the_installed_page(self):
        need("man")
        env = dict(ENV, MANPATH=installed(OPTIONS.mandir))
        where = run(["man", "-w", "vexlor-cli"], env=env)
        self.assertEqual(where.returncode, 0, where.stderr)
        self.assertEqual(os.path.realpath(where.stdout.strip()), os.path.realpath(man_page()))
        shown = run(["man", "-P", "cat", "vexlor-cli"], env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stderr, "")
        flat = " ".join(shown.stdout.split())
        self.assertIn("--connections N parallel keep-alive connections, 1 to 8 (default 2)", flat)


def rendered(width):
    """The installed man page as man shows it, lines of the given width."""
    need("man")
    done = run(["man", "--warnings", "-P", "cat", "-l", man_page()], env=dict(ENV, MANWIDTH=str(width)))
    if done.returncode != 0:
        raise AssertionError(f"man -l: {done.returncode}: {done.stderr}")
    return done


def sections(text):
    """The man page's sections: heading -> their lines."""
    found, name = {}, None
    for line in text.splitlines():
        if re.match(r"[A-Z][A-Z ]+$", line):
            name = line
            found[name] = []
        elif name:
            found[name].append(line)
    return found


class ManPage(unittest.TestCase):
    def test_it_renders_without_a_warning(self):
        need("groff")
        done = run(["groff", "-man", "-ww", "-z", man_page()])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        done = rendered(80)
        self.assertEqual(done.stderr, "")
        for line in done.stdout.splitlines():
            self.assertLessEqual(len(line), 80, line)

    def test_it_has_the_sections_of_a_man_page(self):
        found = sections(rendered(80).stdout)
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"):
            self.assertIn(name, found)
        # Each example's command as typed, a line of its own, and it reads.
        examples = "\n".join(found["EXAMPLES"])
        commands = re.findall(r"^ +(vexlor-cli (?:.*\\\n)*.*)", examples, re.M)
        self.assertGreaterEqual(len(commands), 4, examples)
        for command in commands:
            words = shlex.split(command.replace("\\\n", " "))[1:]
            # As a dry run: each reads as a job, and nothing is sent.
            done = run([OPTIONS.cli, *words] + ([] if "--dry-run" in words else ["--dry-run"]))
            with self.subTest(command=words):
                # An example that reads a file of the user's (an area, a
                # route) stops at the first of them, which is not here.
                named = [words[i + 1].split(":")[-1] for i, w in enumerate(words[:-1])
                         if w in ("--area", "--along", "--job")]
                if not named:
                    self.assertEqual(done.returncode, 0, done.stderr)
                else:
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(f"'{named[0]}': cannot be opened", done.stderr)
        files = " ".join(found["FILES"])
        for name in (".vexlor-cli.lock", ".vexlor-cli-index/", ".pmtiles.resume", ".pmtiles.index/", "tile_validators"):
            self.assertIn(name, files)
        self.assertRegex(" ".join(found["NAME"]), r"^\s*vexlor-cli - \w")
        self.assertIn("vexlor-cli --center LAT,LON --radius KM", " ".join(" ".join(found["SYNOPSIS"]).split()).replace("(", ""))
        codes = re.findall(r"^  (\d+) ", HELP.split("\nExit codes:\n", 1)[1].split("\n\n", 1)[0], re.M)
        self.assertEqual(codes, ["0", "1", "2", "130", "141"])
        # Each code the tag of its entry, seven spaces in.
        self.assertEqual(re.findall(r"^ {7}(\d+)\b", "\n".join(found["EXIT STATUS"]), re.M), codes)

    def test_every_option_of_the_help_has_its_entry(self):
        options = sections(rendered(80).stdout)["OPTIONS"]
        # The tags of the entries: the lines seven spaces in that begin with an option.
        tagged = set()
        for line in options:
            m = re.match(r" {7}(--[a-z0-9-]+(?:\[=[^\]]*\])?(?:, --[a-z0-9-]+(?:\[=[^\]]*\])?)*)", line)
            if m:
                tagged.update(re.findall(r"--[a-z][a-z0-9-]*", m.group(1)))
        self.assertEqual(sorted(tagged), sorted(name for name, _ in help_options()))

    def test_it_says_what_the_help_says(self):
        # One long line per paragraph: no hyphenation, nothing broken.
        page = " ".join(rendered(4000).stdout.split())
        for line in HELP.splitlines():
            text = " ".join(line.split())
            if not text or (not line.startswith(" ") and text.endswith(":")):
                continue  # a heading: a section of its own in the page
            if text.startswith("Usage: vexlor-cli "):
                text = text[len("Usage: "):]
            with self.subTest(line=line):
                self.assertIn(text.replace("(", "").replace(")", ""), page.replace("(", "").replace(")", ""))


def bash_complete(*words):
    """What the installed bash completion offers for the words of a command line
    (the last one being completed)."""
    script = (
        'source "$0" || exit 3\n'
        'registered=$(complete -p vexlor-cli) || exit 4\n'
        'func=${registered#*-F }; func=${func%% *}\n'
        'COMP_WORDS=(vexlor-cli "$@"); COMP_CWORD=$#\n'
        'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}\n'
        '"$func" vexlor-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" || exit 5\n'
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    done = run(["bash", "--norc", "--noprofile", "-c", script, bash_file(), *words])
    if done.returncode != 0:
        raise AssertionError(f"bash completion of {words}: {done.returncode}: {done.stderr}")
    return sorted(filter(None, done.stdout.split("\n")))


class BashCompletion(unittest.TestCase):
    def setUp(self):
        need("bash")
        self.files = tempfile.mkdtemp(prefix="vexlor-complete-")
        for name in ("unique-area.geojson", "unique-out.mbtiles", "other.txt"):
            open(os.path.join(self.files, name), "w").close()
        os.mkdir(os.path.join(self.files, "unique-dir"))

    def tearDown(self):
        shutil.rmtree(self.files, ignore_errors=True)

    def test_option_names_values_and_files(self):
        names = [name for name, _ in help_options()]
        d = self.files + "/"
        cases = [
            (["--"], names + ["--refresh=expired"]),
            (["--con"], [n for n in names if n.startswith("--con")]),
            (["--ret"], [n for n in names if n.startswith("--ret")]),
            (["--json", "--dr"], ["--dry-run"]),
            (["--nothing-like-it"], []),
            (["--format", ""], FORMATS),
            (["--format", "p"], ["pmtiles"]),
            # bash splits "--format=p" at the "=".
            (["--format", "=", "p"], ["pmtiles"]),
            (["--format", "="], FORMATS),
            (["--refresh", "=", ""], ["expired"]),
            (["--refr"], ["--refresh", "--refresh=expired"]),
            (["--out", d + "unique"], [d + "unique-area.geojson", d + "unique-dir", d + "unique-out.mbtiles"]),
            (["--area", d + "unique-a"], [d + "unique-area.geojson"]),
            (["--zoom", "1", "--out", d + "o"], [d + "other.txt"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(bash_complete(*words), sorted(want))
        self.assertIn("--connections", bash_complete("--con"))

    def test_after_an_option_its_value_or_the_next_option(self):
        names = sorted(name for name, _ in help_options())
        for name, valued in help_options():
            with self.subTest(option=name):
                offered = bash_complete(name, "--")
                if not valued:
                    self.assertEqual(offered, sorted(names + ["--refresh=expired"]))
                elif name == "--format":
                    self.assertEqual(offered, [])  # no format begins with --
                    self.assertEqual(bash_complete(name, ""), FORMATS)
                elif name in FILE_OPTIONS:
                    self.assertNotIn("--connections", offered)
                else:
                    # A value of the user's own: no option, no file name.
                    self.assertEqual(offered, [])
                    self.assertEqual(bash_complete(name, ""), [])


ZSH_TYPIST = r"""
# Types each argument after "vexlor-cli ", then Tab and Enter, into an
# interactive zsh that has the completion of $1, and prints the words the
# command got. The command is a function that prints its words.
zmodload zsh/zpty || exit 3
dir=$1; shift
zpty z 'zsh -f -i'
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -D; PS1='%% '; unsetopt beep"
zpty -w z 'vexlor-cli() { print -r -- "GO""T<$*>END" }'
for input in "$@"; do
  zpty -w -n z "vexlor-cli $input"$'\t\n'
  zpty -r z out '*GOT<*>END*' || exit 4
  print -r -- "${${out##*GOT<}%%>END*}"
done
zpty -d z
"""


class ZshCompletion(unittest.TestCase):
    def setUp(self):
        need("zsh")

    def test_it_loads_sourced_and_autoloaded(self):
        path = os.path.join(zsh_dir(), "_vexlor-cli")
        done = run(["zsh", "-n", path])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for how, script in (
            ("sourced", 'autoload -U compinit; compinit -u -D; source "$1"; print -r -- $_comps[vexlor-cli]'),
            ("autoloaded", 'fpath=("${1:h}" $fpath); autoload -U compinit; compinit -u -D; print -r -- $_comps[vexlor-cli]'),
        ):
            with self.subTest(how=how):
                done = run(["zsh", "-fc", script, "zsh", path])
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout.strip(), "_vexlor-cli")

    def test_tab_completes_options_values_and_files(self):
        files = tempfile.mkdtemp(prefix="vexlor-complete-")
        try:
            open(os.path.join(files, "unique-area.geojson"), "w").close()
            names = [name for name, _ in help_options()]
            cases = []
            # Every option of the help, from the shortest start that is its alone.
            for name in names:
                others = [n for n in names if n != name]
                start = next((name[:k] for k in range(3, len(name) + 1)
                              if not any(n.startswith(name[:k]) for n in others)), name)
                if start != name or not any(n.startswith(name) for n in others):
                    cases.append((start, name))
            cases += [
                ("--format p", "--format pmtiles"),
                ("--format=p", "--format=pmtiles"),
                ("--refresh=e", "--refresh=expired"),
                (f"--area {files}/uni", f"--area {files}/unique-area.geojson"),
                # The word after an option with a value is that value, never an option.
                ("--connections --retri", "--connections --retri"),
                ("--json --retri", "--json --retries"),
                # A repeatable option is offered again after a value of its own; any other is
                # offered once a line.
                ("--header 'X-Key: 1' --hea", "--header X-Key: 1 --header"),
                ("--json --js", "--json --js"),
            ]
            done = run(["zsh", "-fc", ZSH_TYPIST, "zsh", zsh_dir()] + [typed for typed, _ in cases], timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            got = done.stdout.splitlines()
            self.assertEqual(len(got), len(cases), done.stdout)
            for (typed, want), line in zip(cases, got):
                with self.subTest(typed=typed):
                    self.assertEqual(line.strip(), want)
        finally:
            shutil.rmtree(files, ignore_errors=True)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the native build folder")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cli", required=True, help="the built vexlor-cli")
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--mandir", required=True)
    parser.add_argument("--datadir", required=True)
    parser.add_argument("cases", nargs="*")
    OPTIONS = parser.parse_args()
    return run_cases(sys.modules[__name__], OPTIONS.cases)


if __name__ == "__main__":
    sys.exit(main())
