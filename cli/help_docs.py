#!/usr/bin/env python3
"""Makes vexlor-cli's man page and its bash and zsh completions from its help text.

    help_docs.py HELP --version V [--man OUT.1] [--bash OUT] [--zsh OUT]

HELP is cli/vexlor-cli-help.txt as the build configured it (its @...@ words
filled in); the head of that file says how it is read. --help prints the same
text, so the three cannot drift from it. A line this script cannot read fails
the build with its line number.
"""
import argparse
import collections
import re
import sys

OPTION_NAME = r"--?[A-Za-z0-9][A-Za-z0-9-]*"
# One name of a term: "--zoom", "--refresh[=expired]" (a value of its own only after "=").
ONE_NAME = OPTION_NAME + r"(?:\[=[^\]\s]+\])?"
TERM_NAME = re.compile(r"(" + OPTION_NAME + r")(\[=[^\]\s]+\])?$")
# A term's value: names in capitals ("LAT,LON", "FILE.mbtiles", "Z1-Z2"), 'quoted
# words', or choices in small letters, alternatives between bars ("Z | Z1-Z2").
VALUE_PART = r"(?:'[^']*'|\"[^\"]*\"|[A-Z][A-Z0-9_,-]*(?:\.[a-z0-9]+)*|[a-z0-9]+(?=\s*\|)|(?<=\|)[a-z0-9]+)"
TERM_VALUE = re.compile(VALUE_PART + r"(?:\s*\|\s*" + VALUE_PART + r")*$")
# A whole term: its names, comma-separated, then its value.
TERM = re.compile(r"(" + ONE_NAME + r"(?:, " + ONE_NAME + r")*)(?: (\S.*))?$")
CHOICES = re.compile(r"[a-z0-9]+(?:\|[a-z0-9]+)+$")
FILE_VALUE = re.compile(r"\b(?:FILE|DIR)\b")
# An option whose text says so may be given more than once ("--header ..., repeatable").
REPEATABLE = re.compile(r"\brepeatable\b")


class HelpError(Exception):
    pass


Entry = collections.namedtuple("Entry", "term text line")
Section = collections.namedtuple("Section", "heading entries paragraphs")


class Option:
    def __init__(self, name):
        self.name = name
        self.valued = None  # True: takes the next word; False: a flag
        self.values = []    # the value names the help gives it
        self.choices = []
        self.optional = []  # the values it takes only after "=": "--refresh[=expired]"
        self.files = False
        self.repeatable = False
        self.summary = ""


def read_blocks(path):
    """The help's lines without the comment lines, in blocks between blank lines,
    each line with its number; and the "#name:" summary."""
    summary = None
    blocks, block = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            line = line.rstrip()
            if line.startswith("#"):
                if line.startswith("#name:"):
                    summary = line[len("#name:"):].strip()
                continue
            if line:
                block.append((number, line))
            elif block:
                blocks.append(block)
                block = []
    if block:
        blocks.append(block)
    if summary is None:
        raise HelpError(f"{path}: no '#name:' line with the man page's summary")
    return summary, blocks


def indent(line):
    return len(line) - len(line.lstrip(" "))


def valid_term(term, options_section):
    if not options_section:
        return bool(term)
    names, _ = split_term(term)
    return names is not None


def split_term(term):
    """("--out FILE.mbtiles") -> ([("--out", None)], "FILE.mbtiles"); names None when
    the term is no option term."""
    m = TERM.match(term)
    if not m or (m.group(2) and not TERM_VALUE.match(m.group(2))):
        return None, None
    names = [TERM_NAME.match(part).groups() for part in m.group(1).split(", ")]
    return names, m.group(2)


def read_entries(block, options_section, path):
    """The entries of a section's block: a term at two spaces in, its text at the
    column where the continuation lines begin (or after two spaces)."""
    continuation = collections.Counter(indent(line) for _, line in block if indent(line) > 2)
    column = continuation.most_common(1)[0][0] if continuation else None
    entries = []
    for number, line in block:
        if indent(line) > 2:
            if not entries:
                raise HelpError(f"{path}:{number}: a continuation line before any entry")
            entries[-1].text.append(line.strip())
            continue
        if indent(line) != 2:
            raise HelpError(f"{path}:{number}: an entry begins two spaces in")
        term = text = None
        if column and len(line) > column and line[column - 1] == " " and line[column] != " ":
            term, text = line[2:column].strip(), line[column:]
            # Outside the options a term is one word ("130", "tile_validators")
            # with two spaces at least before its text: a sentence that has a
            # space where the text would begin is no term.
            if not valid_term(term, options_section) or (
                    not options_section and (" " in term or line[column - 2] != " ")):
                term = None
        if term is None:
            m = re.match(r"  (\S.*?)(?: {2,}(\S.*))?$", line)
            term, text = m.group(1), m.group(2)
        if options_section and not valid_term(term, options_section):
            # "--refresh[=expired] fetch ...": the longest start that is a term.
            words = line[2:].split(" ")
            for k in range(len(words) - 1, 0, -1):
                if valid_term(" ".join(words[:k]), options_section):
                    term, text = " ".join(words[:k]), " ".join(words[k:]).strip() or None
                    break
        if not valid_term(term, options_section):
            raise HelpError(f"{path}:{number}: cannot read the term of {line.strip()!r}")
        entries.append(Entry(term, [text] if text else [], number))
    return entries


def read_help(path):
    summary, blocks = read_blocks(path)
    if not blocks or not blocks[0][0][1].startswith("Usage: vexlor-cli "):
        raise HelpError(f"{path}: the help begins with 'Usage: vexlor-cli ...'")
    usage = " ".join(line.strip() for _, line in blocks[0])[len("Usage: vexlor-cli "):]
    description, sections = [], []
    for block in blocks[1:]:
        first = block[0][1]
        if indent(first) == 0 and first.endswith(":"):
            rest = block[1:]
            if not rest or any(indent(line) < 2 for _, line in rest):
                raise HelpError(f"{path}:{block[0][0]}: a heading is followed by entries two spaces in")
            options_section = rest[0][1].lstrip().startswith("-")
            sections.append(Section(first[:-1], read_entries(rest, options_section, path), []))
        else:
            paragraph = " ".join(line.strip() for _, line in block)
            if sections:
                sections[-1].paragraphs.append(paragraph)
            else:
                description.append(paragraph)
    return summary, usage, description, sections


def options_of(sections, path):
    options = collections.OrderedDict()
    for section in sections:
        for entry in section.entries:
            if not entry.term.startswith("-"):
                continue
            names, value = split_term(entry.term)
            for name, optional in names:
                option = options.setdefault(name, Option(name))
                valued = value is not None and not optional
                if option.valued is not None and option.valued != valued:
                    raise HelpError(f"{path}:{entry.line}: {name} takes a value in one entry and none in another")
                option.valued = valued
                if optional and optional[2:-1] not in option.optional:
                    option.optional.append(optional[2:-1])
                if value is not None:
                    option.values.append(value)
                    option.files = option.files or bool(FILE_VALUE.search(value))
                    if CHOICES.match(value):
                        option.choices += [c for c in value.split("|") if c not in option.choices]
                option.repeatable = option.repeatable or bool(REPEATABLE.search(" ".join(entry.text)))
                if not option.summary and entry.text:
                    option.summary = summary_of(" ".join(entry.text))
    return options


def summary_of(text):
    """The first clause of an option's text, for the zsh completion's listing."""
    cut = re.split(r"[;:(]|\. ", text, maxsplit=1)[0].strip().rstrip(",.")
    if len(cut) > 70:
        cut = cut[:67].rsplit(" ", 1)[0] + "..."
    return cut


# --- the man page ---

def roff_text(text):
    """Running text for troff: escapes, option names in bold, minus signs as \\-."""
    out = []
    for i, part in enumerate(re.split(r"((?<![\w-])--[A-Za-z0-9][A-Za-z0-9-]*)", text)):
        if i % 2:
            out.append(r"\fB" + part.replace("-", r"\-") + r"\fR")
        else:
            out.append(roff_plain(part))
    return "".join(out)


def roff_plain(text):
    text = text.replace("\\", r"\e")
    text = text.replace("vexlor-cli", r"vexlor\-cli")
    # A dash that begins a word is a minus or an option's dash, not a hyphen.
    text = re.sub(r"(?<![A-Za-z0-9\\])-", r"\\-", text)
    return "".join(c if ord(c) < 128 else r"\[u%04X]" % ord(c) for c in text)


def roff_value(text):
    """An option's value: its names for the user's words in italics."""
    if CHOICES.match(text):
        return "|".join(r"\fB" + roff_plain(c) + r"\fR" for c in text.split("|"))
    parts = re.split(r"('[^']*'|\"[^\"]*\"|(?<![\w.])[A-Z][A-Z0-9]*(?:,[A-Z][A-Z0-9]*)*(?![\w]))", text)
    return "".join(r"\fI" + roff_plain(p) + r"\fR" if i % 2 else roff_plain(p) for i, p in enumerate(parts))


def roff_term(term):
    names, value = split_term(term)
    shown = []
    for name, optional in names:
        piece = r"\fB" + name.replace("-", r"\-") + r"\fR"
        if optional:
            piece += "[=" + roff_value(optional[2:-1]) + "]"
        shown.append(piece)
    line = ", ".join(shown)
    if value:
        line += " " + roff_value(value)
    return line


def roff_line(line):
    """A text line: one that begins with a dot or a quote would be a request."""
    return "\\&" + line if line[:1] in (".", "'") else line


def roff_heading(heading):
    return '"' + roff_plain(heading).replace('"', r"\(dq") + '"'


def synopsis_line(usage):
    parts = re.split(r"(--[A-Za-z0-9][A-Za-z0-9-]*)", usage)
    out = []
    for i, p in enumerate(parts):
        out.append(r"\fB" + p.replace("-", r"\-") + r"\fR" if i % 2 else roff_value(p))
    return "".join(out)


def man_page(summary, usage, description, sections, version):
    lines = [
        r'.\" Made by cli/help_docs.py from cli/vexlor-cli-help.txt, the text of --help.',
        rf'.TH VEXLOR\-CLI 1 "" "vexlor\-cli {roff_plain(version)}" "User Commands"',
        ".SH NAME",
        r"vexlor\-cli \- " + roff_plain(summary),
        ".SH SYNOPSIS",
        r".B vexlor\-cli",
        roff_line(synopsis_line(usage)),
        ".SH DESCRIPTION",
    ]
    for i, paragraph in enumerate(description):
        if i:
            lines.append(".PP")
        lines.append(roff_line(roff_text(paragraph)))
    option_sections = [s for s in sections if s.entries and s.entries[0].term.startswith("-")]
    other_sections = [s for s in sections if s not in option_sections]

    def entries(section, term_of):
        for entry in section.entries:
            lines.append(".TP")
            lines.append(roff_line(term_of(entry.term)))
            if entry.text:
                lines.append(roff_line(roff_text(" ".join(entry.text))))
        for paragraph in section.paragraphs:
            lines.append(".PP")
            lines.append(roff_line(roff_text(paragraph)))

    notes = []
    if option_sections:
        lines.append(".SH OPTIONS")
        for section in option_sections:
            lines.append(".SS " + roff_heading(section.heading))
            entries(section, roff_term)
            notes += section.paragraphs
            del section.paragraphs[:]
    for section in other_sections:
        if section.heading == "Examples":
            # Each a sentence, then its command as typed, line for line.
            lines.append(".SH EXAMPLES")
            for i, entry in enumerate(section.entries):
                if i:
                    lines.append(".PP")
                lines.append(roff_line(roff_text(entry.term)))
                lines += [".PP", ".RS 4", ".nf"]
                lines += [roff_line(("  " if line.startswith("-") else "") + roff_plain(line)) for line in entry.text]
                lines += [".fi", ".RE"]
            notes += section.paragraphs
            continue
        if section.heading == "See also":
            lines.append('.SH "SEE ALSO"')
            pages = ", ".join(e.term for e in section.entries).split(", ")
            lines.append(", ".join(re.sub(r"^(\S+)\((\d)\)$", r"\\fB\1\\fR(\2)", roff_plain(p)) for p in pages))
            continue
        exit_codes = all(e.term.isdigit() for e in section.entries)
        lines.append(".SH " + ('"EXIT STATUS"' if exit_codes else roff_heading(section.heading.upper())))
        # Paragraphs after a section's entries are notes of the whole program.
        notes += section.paragraphs
        entries(section._replace(paragraphs=[]), lambda term: r"\fB" + roff_plain(term) + r"\fR")
    if notes:
        lines.append(".SH NOTES")
        for i, paragraph in enumerate(notes):
            if i:
                lines.append(".PP")
            lines.append(roff_line(roff_text(paragraph)))
    return "\n".join(lines) + "\n"


# --- the completions ---

def shell_words(words):
    for w in words:
        if not re.match(r"^[A-Za-z0-9._/=+-]+$", w):
            raise HelpError(f"{w!r} cannot be completed")
    return " ".join(words)


def option_words(options):
    """What a completion offers as a word of its own: every option, and the
    options with a value they take only after "=" with that value."""
    words = []
    for o in options.values():
        words.append(o.name)
        words += [f"{o.name}={v}" for v in o.optional]
    return words


def bash_completion(options):
    files = [o.name for o in options.values() if o.files]
    choices = [o for o in options.values() if o.choices and not o.files]
    other = [o.name for o in options.values() if o.valued and not o.files and not o.choices]
    lines = [
        "# bash completion for vexlor-cli.",
        "# Made by cli/help_docs.py from cli/vexlor-cli-help.txt, the text of --help.",
        "_vexlor_cli() {",
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=",
        "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}",
        "    COMPREPLY=()",
        "    # --option=value: bash splits it at the \"=\".",
        "    local option=",
        "    if [[ $cur == = ]]; then",
        "        option=$prev cur=",
        "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then",
        "        option=${COMP_WORDS[COMP_CWORD-2]}",
        "    fi",
        "    if [[ -n $option ]]; then",
        "        case $option in",
    ]
    for o in options.values():
        values = o.optional + ([] if o.files else o.choices)
        if values:
            lines += [
                f"            {o.name})",
                f"                mapfile -t COMPREPLY < <(compgen -W '{shell_words(values)}' -- \"$cur\")",
                "                return 0 ;;",
            ]
    lines += [
        "        esac",
        "        compopt -o default 2>/dev/null",
        "        return 0",
        "    fi",
        "    case $prev in",
    ]
    if files:
        lines += [
            f"        {'|'.join(files)})",
            "            compopt -o filenames 2>/dev/null",
            '            mapfile -t COMPREPLY < <(compgen -f -- "$cur")',
            "            return 0 ;;",
        ]
    for o in choices:
        lines += [
            f"        {o.name})",
            f"            mapfile -t COMPREPLY < <(compgen -W '{shell_words(o.choices)}' -- \"$cur\")",
            "            return 0 ;;",
        ]
    if other:
        lines += [
            "        # A value of the user's own.",
            f"        {'|'.join(other)})",
            "            return 0 ;;",
        ]
    lines += [
        "    esac",
        f"    mapfile -t COMPREPLY < <(compgen -W '{shell_words(option_words(options))}' -- \"$cur\")",
        "}",
        "complete -F _vexlor_cli vexlor-cli",
    ]
    return "\n".join(lines) + "\n"


def zsh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def zsh_completion(options):
    entries = []
    for o in options.values():
        summary = re.sub(r"([\[\]\\:])", r"\\\1", o.summary)
        # zsh offers an option once a line unless its _arguments entry begins with "*".
        # "--format=": its value in the next word or after "="; "--refresh=-": a
        # value only after "=", and none is needed.
        equals = "=-" if o.optional else "=" if o.valued else ""
        entry = ("*" if o.repeatable else "") + f"{o.name}{equals}[{summary}]"
        if o.optional:
            entry += f"::{o.optional[0]}:(" + shell_words(o.optional) + ")"
        if o.valued:
            message = " or ".join(dict.fromkeys(o.values)).replace(":", "\\:")
            if o.files:
                action = "_files"
            elif o.choices:
                action = "(" + shell_words(o.choices) + ")"
            else:
                action = " "
            entry += f":{message}:{action}"
        entries.append(zsh_quote(entry))
    lines = [
        "#compdef vexlor-cli",
        "# zsh completion for vexlor-cli.",
        "# Made by cli/help_docs.py from cli/vexlor-cli-help.txt, the text of --help.",
        "",
        "_vexlor-cli() {",
        "  _arguments -S \\",
    ]
    lines += ["    " + e + " \\" for e in entries[:-1]] + ["    " + entries[-1]]
    lines += [
        "}",
        "",
        "# Autoloaded by compinit the file is the function's first call; sourced, it",
        "# registers the function.",
        'if [ "$funcstack[1]" = "_vexlor-cli" ]; then',
        '  _vexlor-cli "$@"',
        "else",
        "  compdef _vexlor-cli vexlor-cli",
        "fi",
    ]
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("help")
    parser.add_argument("--version", required=True)
    parser.add_argument("--man")
    parser.add_argument("--bash")
    parser.add_argument("--zsh")
    args = parser.parse_args()
    try:
        summary, usage, description, sections = read_help(args.help)
        options = options_of(sections, args.help)
        if not options:
            raise HelpError(f"{args.help}: no option entry")
        outputs = []
        if args.man:
            outputs.append((args.man, man_page(summary, usage, description, sections, args.version)))
        if args.bash:
            outputs.append((args.bash, bash_completion(options)))
        if args.zsh:
            outputs.append((args.zsh, zsh_completion(options)))
    except HelpError as e:
        print(f"help_docs.py: {e}", file=sys.stderr)
        return 1
    for path, text in outputs:
        write(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
