#!/usr/bin/env python3
"""The outside programs the tests run, against tests/outside-programs.txt.

Scans the tests and the scripts the macOS jobs run for the programs they
start, and fails when
  - one is not in the list;
  - one that a test running on macOS starts is, by the list, Linux's only,
    or is named by a path that the list does not give for macOS;
  - a Homebrew formula the list names is not installed by the Darwin branch
    of scripts/install-deps, or (unless the runner image carries it) by the
    macOS workflow's build-and-test job;
  - an entry names a program no test starts any more.
On a Mac it also looks each program up where the list says it is. Here it
scans a second time with a stand-in on PATH for each program a runner's Mac
has (tests/data/macos-programs.txt, from Apple's sources and manual pages),
so that a word a Mac would take for a program fails here first; and it
checks each finding against a made-up tree with one fault at a time.

What counts as starting a program, read without running anything:
  - C++: runTool({"name", lookPath("name"), a literal path under /bin,
    /usr/bin, /sbin or /usr/sbin, and in string literals (the stand-ins'
    scripts and `bash -c` lines) a word in a shell command's place that is a
    program on this machine's PATH or in the list;
  - shell: a word in a command's place, heredoc bodies left out;
  - Python: the first element of a list given to subprocess, and literal
    program paths.
Which C++ files run on macOS follows the Test step's `ctest -E` pattern in
.github/workflows/macos.yml: a file all of whose tests it leaves out is
Linux's only.

Run by CTest as outside_programs; `python3 tests/outside_programs_test.py`.
"""
import contextlib
import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = "tests/outside-programs.txt"
MACOS_PROGRAMS = "tests/data/macos-programs.txt"

# Run on macOS by CTest, the workflows or the end-to-end driver. The C++
# tests are sorted by the workflow's pattern instead.
MAC_FILES = [
    "tests/check_starts_test.sh",
    "tests/unit_tests_script_test.sh", "scripts/unit-tests",
    "scripts/check-starts", "scripts/package-macos", "scripts/mac-selfcheck", "scripts/mac-e2e",
    "scripts/mac-desktop",
    "scripts/make-app", "scripts/release-macos",
    "tests/e2e/mac_e2e.py", "tests/e2e/macsystem.py", "tests/e2e/macdriver.py",
    "tests/e2e/standins/*",
    "src/configwriter_script.cc",  # the launch script, which tests run with the real curl
]
# Run on Linux only: listed, so the list stays whole, but not checked for a Mac.
LINUX_FILES = ["tests/*.sh", "tests/e2e/*.py", "tests/e2e/*.sh", "scripts/test", "scripts/fuzz",
               "scripts/try", "scripts/make-icon", "scripts/bench"]
CXX_FILES = ["tests/*.cc", "tests/*.h", "tests/support/*"]

# The shell's own commands and words: never a program to install.
BUILTINS = set("""
    . : [ [[ alias bg break builtin case cd command compgen complete continue declare dirs disown
    do done echo elif else enable esac eval exec exit export false fc fg fi for function getopts
    hash help history if in jobs kill let local logout popd printf pushd pwd read readarray
    readonly return select set shift shopt source suspend test then time times trap true type
    typeset ulimit umask unalias unset until wait while { } !
""".split())

WORD = r"[A-Za-z0-9_][A-Za-z0-9_.+-]*|/[A-Za-z0-9_./+-]+"
# A word in a command's place: at the start, after an operator, a `{` that
# opens a group (a word of its own: `{{at}}` and `${x}` open none) or a
# keyword that starts a command, past any NAME=value assignments. The word
# is whole, and not itself the name of an assignment (`log="$x"`).
COMMAND = re.compile(
    r"(?:^|(?<!\$)[;&|()`\n]|(?<![\w${])\{(?=\s)|\$\(|"
    r"(?<![\w-])(?:then|do|else|exec|if|while|until|!|command|time|nohup)[ \t]+)"
    r"[ \t]*(?:[A-Za-z_][A-Za-z0-9_]*=\S*[ \t]+)*(" + WORD + r")(?![A-Za-z0-9_./+=-])")
PROGRAM_PATH = re.compile(r"^/(?:usr/)?s?bin/([A-Za-z0-9_.+-]+)$")
ANY_PROGRAM_PATH = re.compile(r"(?<![\w./$}-])(/(?:usr/)?s?bin/[A-Za-z0-9_.+-]+)")


def is_program(word, known, prose):
    return word not in BUILTINS and word not in prose and (word in known or shutil.which(word))


def read(rel, root=ROOT):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


def expand(patterns, root=ROOT):
    out = []
    for p in patterns:
        out += sorted(os.path.relpath(f, root) for f in glob.glob(os.path.join(root, p)))
    return [f for f in dict.fromkeys(out) if os.path.isfile(os.path.join(root, f))]


def load_list(text):
    """{program: (where, formula, image)} and the set of prose words."""
    entries, prose = {}, set()
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        if line[0] == "prose:":
            prose.update(line[1:])
            continue
        name, where = line[0], line[1] if len(line) > 1 else ""
        if where == "brew" and len(line) >= 3:
            entries[name] = ("brew", line[2], "image" in line[3:])
        elif where == "linux" or where.startswith("/"):
            entries[name] = (where, None, False)
        else:
            raise ValueError(f"{LIST}:{n}: want `NAME /macos/path`, `NAME brew FORMULA [image]` "
                             f"or `NAME linux`, got {raw!r}")
    return entries, prose


def shell_commands(text):
    """(word, line) for each command word of a shell script."""
    lines = text.split("\n")
    kept, heredoc = [], None
    for line in lines:  # heredoc bodies are data; comments are prose
        if heredoc is not None:
            kept.append("")
            if line.strip() == heredoc:
                heredoc = None
            continue
        m = re.search(r"(?<!<)<<-?\s*['\"]?(\w+)['\"]?", line)  # not a <<< string
        if m:
            heredoc = m.group(1)
        kept.append(re.sub(r"(^|\s)#.*", r"\1", line))
    body = "\n".join(kept)
    for m in COMMAND.finditer(body):
        yield m.group(1), body.count("\n", 0, m.start(1)) + 1


def cxx_literals(text):
    """(content, line, follows_plus, joined) for each string literal; joined:
    it is one piece of a longer text, after or before another literal or a +."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|\'(?:[^\'\\\n]|\\.)*\'', re.S)
    for m in pattern.finditer(text):
        if m.group(2) is not None:
            content = m.group(2)
        elif m.group(3) is not None:
            content = re.sub(r"\\(.)", lambda e: {"n": "\n", "t": "\t", "r": "\r"}.get(e.group(1), e.group(1)),
                             m.group(3))
        else:
            continue
        before = text[:m.start()].rstrip()
        after = text[m.end():].lstrip()
        yield (content, text.count("\n", 0, m.start()) + 1, before.endswith("+"),
               before.endswith(('"', "+")) or after.startswith(('"', "+")))


def cxx_programs(text, known, prose=()):
    for m in re.finditer(r'runTool\(\{\s*"([^"]+)"', text):
        yield m.group(1), text.count("\n", 0, m.start()) + 1
    # Looked up by name: tests of the lookup itself use made-up names.
    for m in re.finditer(r'lookPath\(\s*"([^"]+)"', text):
        if is_program(m.group(1), known, prose):
            yield m.group(1), text.count("\n", 0, m.start()) + 1
    for content, line, follows_plus, joined in cxx_literals(text):
        # Shell code has operators, quotes, expansions or lines; a message
        # ("zenity failed: ..."), a label or a line of output standing alone
        # ("from body\n") has none of them.
        if not re.search(r"[;|&$<>\n'\"`=/]", content if joined else content.rstrip("\n")):
            content = content if PROGRAM_PATH.match(content) else ""
        for word, offset in shell_commands(content):
            if "/" in word:
                # A literal that continues a path (`dir + "/bin/node"`) names no program.
                if PROGRAM_PATH.match(word) and not (follows_plus and content.startswith(word)):
                    yield word, line + offset - 1
            # A literal of one word alone ("zenity") is a name, not a command.
            elif is_program(word, known, prose) and not re.fullmatch(r"\S+", content):
                yield word, line + offset - 1
        for m in ANY_PROGRAM_PATH.finditer(content):
            if not (follows_plus and m.start() == 0):
                yield m.group(1), line + content.count("\n", 0, m.start())


def python_programs(text):
    for m in re.finditer(r"subprocess\.\w+\(\s*\[\s*\"([^\"]+)\"", text):
        yield m.group(1), text.count("\n", 0, m.start()) + 1
    for m in re.finditer(r"[\"'](/(?:usr/)?s?bin/[A-Za-z0-9_.+-]+)[\"']", text):
        yield m.group(1), text.count("\n", 0, m.start()) + 1



def excluded_on_macos(workflow_text):
    """The Test step's `ctest -E` pattern, compiled."""
    m = re.search(r"\bctest\b[^']*?-E '([^']+)'", workflow_text)
    if not m:
        raise ValueError("no `ctest ... -E '...'` in the macOS workflow's Test step")
    return re.compile(m.group(1))


def cxx_runs_on_macos(text, excluded):
    names = [f"{s}.{n}" for s, n in re.findall(r"^TEST(?:_F)?\((\w+),\s*(\w+)\)", text, re.M)]
    return not names or not all(excluded.search(n) for n in names)


def install_deps_formulas(text):
    m = re.search(r"^\s*Darwin\)\n(.*?)^\s*;;", text, re.S | re.M)
    if not m:
        raise ValueError("scripts/install-deps has no Darwin) branch")
    words = set()
    for lst in re.findall(r"for \w+ in ([^;\n]+);", m.group(1)):
        words.update(lst.split())
    for lst in re.findall(r"brew install ([^\n;&|]+)", m.group(1)):
        words.update(w for w in lst.split() if not w.startswith(("-", "$", '"')))
    return words


def workflow_formulas(text):
    """The formulas the build-and-test job's `brew install` lines name."""
    job = text.split("\n  build-and-test:", 1)[-1].split("\n  release-gate:", 1)[0]
    words = set()
    for lst in re.findall(r"brew install ([^\n;&|]+)", job):
        words.update(w for w in lst.split() if not w.startswith(("-", "$", '"')))
    return words


def check(root=ROOT):
    """The findings for the tree at root, one text each; none when the list holds."""
    def get(rel):
        return read(rel, root)
    entries, prose = load_list(get(LIST))
    known = set(entries)
    excluded = excluded_on_macos(get(".github/workflows/macos.yml"))
    problems, seen = [], set()

    mac, linux = set(expand(MAC_FILES, root)), set(expand(LINUX_FILES, root))
    for rel in expand(CXX_FILES, root):
        (mac if cxx_runs_on_macos(get(rel), excluded) else linux).add(rel)
    linux -= mac

    for rel in sorted(mac | linux):
        text = get(rel)
        for word, at in _programs_of(rel, text, known, prose):
            name = os.path.basename(word)
            seen.add(name)
            entry = entries.get(name)
            if entry is None:
                problems.append(f"{at}: runs `{word}`, which {LIST} does not list: add it with where "
                                f"a Mac gets it (a path in macOS, `brew FORMULA`, or `linux`)")
                continue
            if rel not in mac:
                continue
            where = entry[0]
            if where == "linux":
                problems.append(f"{at}: runs `{word}` on macOS, but {LIST} has it on Linux only")
            elif "/" in word and word != where:
                got = where if where.startswith("/") else f"from Homebrew ({entry[1]})"
                problems.append(f"{at}: runs `{word}`, which macOS's base system lacks: "
                                f"{LIST} has it {got}")

    deps = install_deps_formulas(get("scripts/install-deps"))
    job = workflow_formulas(get(".github/workflows/macos.yml"))
    for name, (where, formula, image) in sorted(entries.items()):
        if name not in seen:
            problems.append(f"{LIST}: `{name}` is listed, but no test runs it any more")
        if where != "brew":
            continue
        if formula not in deps:
            problems.append(f"scripts/install-deps: its Darwin branch does not install `{formula}`, "
                            f"which gives the tests `{name}`")
        if not image and formula not in job:
            problems.append(f".github/workflows/macos.yml: build-and-test does not `brew install "
                            f"{formula}`, which gives the tests `{name}`")
    return problems


def _programs_of(rel, text, known, prose=()):
    if rel.endswith((".cc", ".h")):
        found = cxx_programs(text, known, prose)
    elif rel.endswith(".py") or text.startswith(("#!/usr/bin/python", "#!/usr/bin/env python")):
        found = python_programs(text)
    else:
        found = ((w, n) for w, n in shell_commands(text)
                 if PROGRAM_PATH.match(w) or ("/" not in w and is_program(w, known, prose)))
    for word, line in found:
        yield word, f"{rel}:{line}"


def macos_programs():
    """The names in tests/data/macos-programs.txt: what a runner's Mac has on PATH."""
    names = []
    for line in read(MACOS_PROGRAMS).splitlines():
        names += line.split("#", 1)[0].split()
    return names


@contextlib.contextmanager
def mac_search_path():
    """PATH with an executable stand-in for each of a Mac's programs in front."""
    with tempfile.TemporaryDirectory() as bin_dir:
        for name in macos_programs():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        saved = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + os.pathsep + saved
        try:
            yield
        finally:
            os.environ["PATH"] = saved


# A small tree with a list that holds: a macOS script, a C++ test that runs
# on both systems and one the macOS workflow leaves out, a Linux test script.
SOUND_TREE = {
    LIST: "cat /bin/cat\nxmllint /usr/bin/xmllint\nplistutil brew libplist\n"
          "timeout brew coreutils\ncmake brew cmake image\nzenity linux\n",
    ".github/workflows/macos.yml":
        "jobs:\n  build-and-test:\n    steps:\n      - run: brew install libplist coreutils\n"
        "      - run: >\n          ctest --test-dir build -E '^Zenity'\n  release-gate:\n",
    "scripts/install-deps": "case $(uname) in\n  Darwin)\n    brew install cmake libplist coreutils\n    ;;\nesac\n",
    "scripts/package-macos": "#!/bin/bash\nlog=\"${LOG:-x}\"\ncat \"$1\" | /usr/bin/xmllint -\n",
    "tests/mac_test.cc": 'TEST(Mac, Reads) {\n  runTool({"plistutil", "-i"});\n  lookPath("timeout");\n}\n',
    "tests/zenity_test.cc": 'TEST(Zenity, Shows) {\n  runTool({"zenity", "--info"});\n}\n',
    "tests/build_test.sh": "#!/bin/bash\ncmake --version\n",
}


def write_tree(root, files):
    for rel, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)


class OutsidePrograms(unittest.TestCase):
    def test_every_program_a_test_runs_is_listed_and_on_a_mac(self):
        problems = check()
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    # What a Mac's PATH finds is scanned as a program there: the same tree
    # gives the same (no) findings with a stand-in for each of them here.
    def test_a_mac_search_path_finds_the_same(self):
        with mac_search_path():
            self.assertTrue(shutil.which("ditto") and shutil.which("cd") and shutil.which("gtimeout"))
            problems = check()
        self.assertEqual(problems, [], "with macOS's programs on PATH:\n" + "\n".join(problems))

    # Each check, on a made-up tree: sound, then one fault at a time.
    def test_each_fault_gives_its_finding(self):
        sed = lambda rel, old, new: (rel, SOUND_TREE[rel].replace(old, new))
        cases = [
            ("sound", [], []),
            ("a Linux-only program in a macOS script",
             [sed("scripts/package-macos", "cat ", "zenity; cat ")],
             ["scripts/package-macos:3: runs `zenity` on macOS, but tests/outside-programs.txt has it on Linux only"]),
            ("a test the workflow no longer leaves out runs a Linux-only program",
             [sed(".github/workflows/macos.yml", "'^Zenity'", "'^Other'")],
             ["tests/zenity_test.cc:2: runs `zenity` on macOS, but tests/outside-programs.txt has it on Linux only"]),
            # One test of the file runs on macOS: the file is a Mac's.
            ("a Linux-only program in a file with a test the workflow keeps",
             [sed("tests/zenity_test.cc", "}\n", "}\nTEST(Other, Runs) {}\n")],
             ["tests/zenity_test.cc:2: runs `zenity` on macOS, but tests/outside-programs.txt has it on Linux only"]),
            ("Homebrew's program by a path in macOS",
             [sed("scripts/package-macos", "cat ", "/usr/bin/timeout 5 \"$1\"; cat ")],
             ["scripts/package-macos:3: runs `/usr/bin/timeout`, which macOS's base system lacks: "
              "tests/outside-programs.txt has it from Homebrew (coreutils)"]),
            ("an entry no test uses",
             [sed(LIST, "zenity linux\n", "zenity linux\nseq /usr/bin/seq\n")],
             ["tests/outside-programs.txt: `seq` is listed, but no test runs it any more"]),
            ("a formula install-deps does not install",
             [sed("scripts/install-deps", " libplist", "")],
             ["scripts/install-deps: its Darwin branch does not install `libplist`, which gives the tests `plistutil`"]),
            ("a formula the workflow does not install",
             [sed(".github/workflows/macos.yml", " coreutils", "")],
             [".github/workflows/macos.yml: build-and-test does not `brew install coreutils`, which gives the tests `timeout`"]),
            ("an unlisted program",
             [sed("tests/build_test.sh", "cmake --version", "cmake --version | sort")],
             ["tests/build_test.sh:2: runs `sort`, which tests/outside-programs.txt does not list: add it "
              "with where a Mac gets it (a path in macOS, `brew FORMULA`, or `linux`)"]),
        ]
        for what, changes, want in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**SOUND_TREE, **dict(changes)})
                self.assertEqual(check(root), want)

    @unittest.skipUnless(sys.platform == "darwin", "looks programs up where a Mac has them")
    def test_each_program_is_where_the_list_says(self):
        entries, _ = load_list(read(LIST))
        missing = []
        for name, (where, formula, _) in sorted(entries.items()):
            if where.startswith("/") and not os.access(where, os.X_OK):
                missing.append(f"{where} (macOS's own)")
            elif where == "brew" and not (shutil.which(name) or shutil.which("g" + name)):
                missing.append(f"{name} (Homebrew's {formula})")
        self.assertEqual(missing, [], "not on this Mac: " + ", ".join(missing))

    # The scan itself, on made-up sources: what it must see and must not.
    def test_the_scan_finds_programs_in_each_kind_of_source(self):
        cases = [
            ("shell", "tests/x.sh", "#!/bin/bash\nset -e\nout=$(xxd -p f | tr -d x)\n"
             "cat <<EOF\nnotacommand here\nEOF\nFOO=1 timeout 5 true\ngrep -q x <<<word\nsed 1q f\n"
             'log="${LOG:-x}"\nlog=y\n{ head -1 f; } >out\n',
             {"xxd", "tr", "cat", "timeout", "grep", "sed", "head"}),
            # Each word below is a program on a Mac (/usr/bin/at, from, log).
            ("c++ runTool and literals", "tests/x_test.cc",
             'r = runTool({"plistutil", "-i"});\nCommand c{"/usr/bin/timeout", {}};\n'
             's = "read a; " + flood + "e >&2; wc -l";\np = box + "/bin/node";\n'
             'e = "{{home}}/Desktop: {{at}} is a link";\nEXPECT_EQ(out, "from body\\n");\n'
             'w("cat > f\\n"\n  "sleep 0.3\\n");\n',
             {"plistutil", "/usr/bin/timeout", "wc", "cat", "sleep"}),
            ("python subprocess", "tests/e2e/x.py",
             'subprocess.run(["launchctl", "list"])\ndef f(s="/usr/sbin/screencapture"): pass\n',
             {"launchctl", "/usr/sbin/screencapture"}),
        ]
        for what, rel, text, want in cases:
            with self.subTest(what):
                known = {"plistutil", "at", "from", "log"}
                if rel.endswith(".cc"):
                    got = {w for w, _ in cxx_programs(text, known)}
                else:
                    got = {w for w, _ in _programs_of(rel, text, known)}
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
