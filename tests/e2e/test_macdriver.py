"""The macOS end-to-end driver, here: its matching of windows against the
shared table of expected dialogs (fixtures/ax/ are System Events answers
for each dialog kind, written from Apple's documentation of System Events'
UI element classes and of display dialog and choose from list; see
macdriver's header), its bounded waits against a scripted System Events,
its osascript calls against a stand-in osascript, the child watcher, and
the stand-ins the Mac run needs to work without the sandbox's environment."""

import copy
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import unicodedata

import expected as E
import macdriver as M
import macsystem
import sandbox

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture(name):
    with open(os.path.join(HERE, "fixtures", "ax", name + ".json"), encoding="utf-8") as f:
        return json.load(f)


class Matching(unittest.TestCase):
    PAIRS = [("question", E.WELCOME), ("message", E.CLOSING), ("entry-hidden", E.KEY_ENTRY),
             ("list", E.SANDBOX_LIST), ("progress", E.HOMEBREW_PROGRESS)]

    def test_each_dialog_kind_matches_its_table_entry_and_no_other(self):
        for name, want in self.PAIRS:
            seen = M.observe(fixture(name))
            self.assertEqual(M.problems(want, seen), [], name)
            for other_name, other in self.PAIRS:
                if other is not want:
                    self.assertNotEqual(M.problems(other, seen), [], (name, other_name))

    def test_what_the_driver_reads_from_each_kind(self):
        q = M.observe(fixture("question"))
        self.assertEqual((q.title, q.buttons, q.fields), (E.TITLE, ["取消", "开始配置"], []))
        e = M.observe(fixture("entry-hidden"))
        self.assertEqual(e.fields, [M.Field(True, None)])
        lst = M.observe(fixture("list"))
        self.assertEqual(lst.rows, E.SANDBOX_OPTIONS)
        self.assertEqual(lst.texts, [E.SANDBOX_LIST[2]], "table cells are rows, not texts")
        self.assertEqual(lst.fields, [], "table cells are not entry fields")
        p = M.observe(fixture("progress"))
        self.assertEqual(p.buttons, [], "the window's own buttons are not the dialog's")

    def mutated(self, name, change):
        d = copy.deepcopy(fixture(name))
        change(d)
        return M.observe(d)

    def test_each_difference_is_named(self):
        def set_el(i, **kw):
            return lambda d: d["elements"][i].update(kw)

        cases = [
            ("question", E.WELCOME, lambda d: d.update(title="Tarnwick"), "title 'Tarnwick'"),
            ("question", E.WELCOME, lambda d: d["elements"].pop(2), "buttons ['开始配置']"),
            ("question", E.WELCOME, set_el(1, value="本程序将自动完成"), "no static text"),
            ("question", E.WELCOME, lambda d: d["elements"].append(
                {"role": "AXTextField", "value": ""}), "unexpected text field"),
            ("message", E.CLOSING, lambda d: d["elements"].append(
                {"role": "AXButton", "name": "Cancel"}), "expected only '完成'"),
            ("entry-hidden", E.KEY_ENTRY, set_el(1, subrole=None, value=""),
             "the text field is plain, expected secure"),
            ("entry-hidden", E.KEY_ENTRY, lambda d: d["elements"].pop(1), "0 text fields"),
            ("list", E.SANDBOX_LIST, lambda d: d["rows"].reverse(), "rows ["),
            ("list", E.SANDBOX_LIST, lambda d: d["rows"].pop(), "rows ["),
            ("progress", E.HOMEBREW_PROGRESS, set_el(0, value="正在安装"), "label '正在安装' fits none"),
            ("progress", E.NODE_PROGRESS, lambda d: None, "title '正在安装 Homebrew'"),
        ]
        for name, want, change, needle in cases:
            got = M.problems(want, self.mutated(name, change))
            self.assertTrue(any(needle in p for p in got), (name, needle, got))

    def test_decomposed_text_and_other_line_ends_still_match(self):
        def change(d):
            d["title"] = unicodedata.normalize("NFD", d["title"])
            d["elements"][1]["value"] = E.WELCOME[2].replace("\n", "\r\n") + " \n"
        self.assertEqual(M.problems(E.WELCOME, self.mutated("question", change)), [])

    def test_progress_label_fits_its_first_text_and_the_countdown(self):
        for label, fits in [(E.HOMEBREW_PROGRESS_FIRST, True),
                            ("请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 7 秒）...", True),
                            ("请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 秒）...", False),
                            ("", False)]:
            self.assertEqual(M.label_fits(E.HOMEBREW_PROGRESS[2], label), fits, label)


class SharedTable(unittest.TestCase):
    def test_plans_answer_the_shared_sequences_entry_by_entry(self):
        for plan, seq in [(M.plan_install_everything(E.INSTALL_MODELS[0], E.SANDBOX_OPTIONS[0]),
                           E.INSTALL_EVERYTHING),
                          (M.plan_key_cancelled(), E.KEY_CANCELLED)]:
            self.assertEqual(len(plan), len(seq))
            for step, want in zip(plan, seq):
                self.assertIs(step.want, want, "the driver must use the table, not a copy")
            self.assertEqual(M.plan_problems(plan), [])
        terminal = [s.want[1] for s in M.plan_install_everything("x", "y") if s.terminal]
        self.assertEqual(terminal, ["正在安装 Homebrew", "正在安装 Node.js"])

    def test_an_answer_that_does_not_fit_its_dialog_is_found(self):
        plan = M.plan_install_everything("no-such-model", E.SANDBOX_OPTIONS[0])
        plan[0] = plan[0]._replace(arg="Start")
        plan[2] = plan[2]._replace(action="press", arg="OK")
        plan[12] = plan[12]._replace(action="watch")
        self.assertEqual(M.plan_problems(plan), [
            "0: question has no button 'Start'", "2: progress has no button 'OK'",
            "9: no row 'no-such-model'", "12: watching a info, which waits for an answer"])

    def test_progress_lines_match(self):
        pat = E.HOMEBREW_PROGRESS[2]
        first = pat[0]
        count = "#请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 %d 秒）..."
        self.assertTrue(E.progress_lines_match(pat, [first, count % 899, count % 897]))
        self.assertTrue(E.progress_lines_match(pat, [first]))
        self.assertFalse(E.progress_lines_match(pat, [count % 899]))
        self.assertFalse(E.progress_lines_match(pat, [first, count % 899, first]))
        self.assertFalse(E.progress_lines_match(E.NODE_PROGRESS[2], []))


class FakeAX:
    """System Events as a script: `timeline` maps a fake time to the
    osascript windows shown from then on ({pid: (title, fixture)}); pressing
    a button closes its window unless `stuck`."""

    def __init__(self, clock, timeline, terminal=None, stuck=False):
        self.clock, self.timeline, self.stuck = clock, timeline, stuck
        self.terminal = terminal or []  # (time, title)
        self.closed, self.actions, self.shots = set(), [], []

    def shown(self):
        out = {}
        for at, windows in self.timeline:
            if self.clock.now >= at:
                out.update(windows)
        return {pid: w for pid, w in out.items() if pid not in self.closed}

    def windows(self, names):
        self.clock.now += 0.1  # each look costs time
        if names == ["Terminal"]:
            titles = [t for at, t in self.terminal if self.clock.now >= at]
            return [{"process": "Terminal", "pid": 1, "titles": titles}] if titles else []
        return [{"process": "osascript", "pid": pid, "titles": [t]}
                for pid, (t, _) in self.shown().items()]

    def describe(self, pid, title):
        return fixture(self.shown()[pid][1])

    def _answered(self, pid, what):
        self.actions.append(what)
        if not self.stuck:
            self.closed.add(pid)

    def press(self, pid, title, button):
        self._answered(pid, ("press", pid, button))

    def type_secret(self, pid, title, secret, button):
        self._answered(pid, ("type", pid, secret, button))

    def pick(self, pid, title, row, button):
        self._answered(pid, ("pick", pid, row, button))

    def screenshot(self, path):
        self.shots.append(os.path.basename(path))
        return None


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now

    def sleep(self, s):
        self.now += s


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.clock = FakeClock()
        self.lines = []
        self.report = M.Report(self.lines.append)

    def driver(self, ax, requests=None, **kw):
        return M.Driver(ax, self.report, "/shots", requests=lambda: requests or {},
                        secret=lambda: "sk-test-key", clock=self.clock, sleep=self.clock.sleep,
                        dialog_timeout=2, terminal_timeout=2, close_timeout=1, **kw)

    def test_answers_by_name_and_measures_each_dialog(self):
        welcome, hint, entry = E.KEY_CANCELLED
        ax = FakeAX(self.clock, [(100.5, {11: (E.TITLE, "question")}),
                                 (101.5, {12: ("输入 API Key", "entry-hidden")})])
        plan = [M.step(welcome, "press", welcome[3]),
                M.step(E.KEY_ENTRY, "type", button=M.SYSTEM_OK)]
        d = self.driver(ax, requests={11: 100.45, 12: 101.2})
        self.assertTrue(d.run("t", plan), self.lines)
        self.assertEqual(ax.actions, [("press", 11, "开始配置"), ("type", 12, "sk-test-key", "OK")])
        self.assertEqual(self.report.failures, 0)
        self.assertEqual(len(self.lines), 2)
        self.assertRegex(self.lines[0], r"^ok   t/01 question 「.*」: matched, visible \d+ ms after "
                                        r"the request, pressed 「开始配置」$")
        self.assertNotIn("sk-test-key", "\n".join(self.lines))
        self.assertEqual(set(d.latencies), {"question", "entry"})
        for kind, (low, high) in {"question": (50, 250), "entry": (300, 500)}.items():
            self.assertTrue(low <= d.latencies[kind][0] <= high, d.latencies)
        self.assertEqual(ax.shots, ["t-01-question.png", "t-02-entry.png"])
        self.assertEqual([os.path.basename(p) for p, _ in d.saved],
                         ["t-01-question.json", "t-02-entry.json"])

    def test_a_dialog_that_never_comes_fails_with_a_screenshot_within_its_bound(self):
        ax = FakeAX(self.clock, [])
        d = self.driver(ax)
        self.assertFalse(d.run("b", M.plan_key_cancelled()))
        self.assertLess(self.clock.now, 100 + 2 + 1)
        self.assertEqual(self.lines, [
            "FAIL b/01 question 「%s」: no new dialog window within 2 s; screen: "
            "/shots/b-01-question-missing.png" % E.TITLE])
        self.assertEqual(ax.shots, ["b-01-question-missing.png"])

    def test_the_wrong_dialog_fails_with_what_differs(self):
        ax = FakeAX(self.clock, [(100, {5: (E.TITLE, "message")})])
        self.assertFalse(self.driver(ax).run("a", M.plan_key_cancelled()))
        self.assertEqual(len(self.lines), 1)
        self.assertIn("FAIL a/01 question", self.lines[0])
        self.assertIn("buttons ['完成'], expected '开始配置' and '取消'", self.lines[0])
        self.assertTrue(self.lines[0].endswith("screen: /shots/a-01-question.png"))
        self.assertEqual(ax.actions, [], "nothing is pressed on the wrong dialog")

    def test_a_window_that_stays_open_after_its_answer_fails(self):
        ax = FakeAX(self.clock, [(100, {5: (E.TITLE, "question")})], stuck=True)
        self.assertFalse(self.driver(ax).run("a", M.plan_key_cancelled()[:1]))
        self.assertRegex(self.lines[-1], r"^FAIL a/01 question .*: the window was still open 1 s "
                                         r"after the answer; screen: /shots/a-01-question-stuck.png$")

    def test_an_install_step_needs_a_new_terminal_window_beside_the_panel(self):
        step = M.step(E.HOMEBREW_PROGRESS, "watch", terminal=True)
        for terminal, verdict in [([(0, "old"), (100.4, "run.sh")], r"^ok   a/01 progress .* Terminal: "
                                   r"Terminal window 'run.sh' opened with the panel visible"),
                                  # a second window with the title of an older one
                                  ([(0, "run.sh"), (100.4, "run.sh")], r"^ok   a/01 progress .* "
                                   r"Terminal: Terminal window 'run.sh' opened"),
                                  ([(0, "old")], r"^FAIL a/01 progress .* Terminal: no new Terminal "
                                   r"window within 2 s; screen: /shots/a-01-progress-no-terminal.png$")]:
            self.clock.now = 100.0
            self.lines.clear()
            ax = FakeAX(self.clock, [(100, {7: ("正在安装 Homebrew", "progress")})], terminal=terminal)
            self.driver(ax).run("a", [step])
            self.assertRegex(self.lines[-1], verdict)

    def test_a_further_dialog_is_reported(self):
        ax = FakeAX(self.clock, [(101, {9: (E.TITLE, "message")})])
        d = self.driver(ax)
        self.assertFalse(d.expect_no_dialog("b no further dialog", 3))
        self.assertEqual(self.lines, ["FAIL b no further dialog: a further dialog ['%s'] appeared; "
                                      "screen: /shots/b no further dialog.png" % E.TITLE])
        self.lines.clear()
        self.assertTrue(self.driver(FakeAX(self.clock, [])).expect_no_dialog("b quiet", 3))
        self.assertEqual(self.lines, ["ok   b quiet: no further dialog within 3 s"])

    def test_latency_lines(self):
        self.assertEqual(M.latency_lines({"question": [300, 120, 180], "list": [90]}), [
            "latency list     n=1  median    90 ms  max    90 ms",
            "latency question n=3  median   180 ms  max   300 ms"])


STANDIN_OSASCRIPT = r"""#!/bin/sh
# Records its arguments and standard input; answers like osascript would.
printf '%s\n' "$@" > "$LOG/argv"
cat > "$LOG/stdin"
case "$MODE" in
  refuse) echo "execution error: System Events got an error: osascript is not allowed assistive access. (-1719)" >&2; exit 1 ;;
  hang) sleep 30 ;;
  *) echo '{"frontmost": "Finder", "elements": 3}' ;;
esac
"""


class SystemEventsCalls(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.osascript = os.path.join(self.dir, "osascript")
        with open(self.osascript, "w") as f:
            f.write(STANDIN_OSASCRIPT)
        os.chmod(self.osascript, 0o755)
        os.environ["LOG"] = self.dir
        self.addCleanup(os.environ.pop, "LOG")
        self.addCleanup(os.environ.pop, "MODE", None)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_the_key_goes_on_standard_input_never_as_an_argument(self):
        ax = macsystem.SystemEvents(osascript=self.osascript)
        ax.type_secret(4242, "输入 API Key", "sk-secret-0001", "OK")
        self.assertEqual(self.read("argv").splitlines(),
                         ["-l", "JavaScript", macsystem.AX_SCRIPT, "type", "4242", "输入 API Key", "OK"])
        self.assertEqual(self.read("stdin"), "sk-secret-0001")
        ax.press(4242, "t", "OK")
        self.assertEqual(self.read("stdin"), "", "other calls get no input")

    def test_missing_assistive_access_is_told_in_one_line(self):
        os.environ["MODE"] = "refuse"
        ok, why = macsystem.SystemEvents(osascript=self.osascript).trusted()
        self.assertFalse(ok)
        self.assertIn("not allowed assistive access. (-1719)", why)
        os.environ["MODE"] = "ok"
        self.assertEqual(macsystem.SystemEvents(osascript=self.osascript).trusted(),
                         (True, "the frontmost process 'Finder' shows 3 UI elements"))

    def test_a_call_that_hangs_ends_at_its_bound(self):
        os.environ["MODE"] = "hang"
        began = time.monotonic()
        with self.assertRaisesRegex(macsystem.AXError, "gave no answer within 1 s"):
            macsystem.SystemEvents(osascript=self.osascript, timeout=1).windows(["osascript"])
        self.assertLess(time.monotonic() - began, 10)

    def test_the_system_events_script_parses(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("needs node")
        r = subprocess.run([node, "--check", macsystem.AX_SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


class ChildWatcherTest(unittest.TestCase):
    def test_sees_each_dialog_child_when_it_starts(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        fake = os.path.join(d, "osascript")
        shutil.copy(shutil.which("sleep"), fake)
        parent = subprocess.Popen(["bash", "-c", 'sleep 0.5; "$0" 1 & "$0" 1 & sleep 0.3; wait', fake])
        began = time.monotonic()
        w = macsystem.ChildWatcher(parent.pid).start()
        parent.wait(timeout=20)
        w.stop()
        seen = w.requests()
        self.assertEqual(len(seen), 2, seen)
        for t in seen.values():
            self.assertGreaterEqual(t - began, 0.45)


class StandinsWithoutTheSandboxEnvironment(unittest.TestCase):
    """On a Mac the install script and the tools run in Terminal windows and
    under launchd, with the user's own HOME and PATH and no SANDBOX_LOG."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.box = sandbox.Sandbox("/bin/false", root=self.root, standin_tools=())
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.root, "elsewhere")}

    def test_install_script_waits_then_puts_brew_into_the_prefix(self):
        state = sandbox.ServiceState()
        state.install_prefix = os.path.join(self.root, "opt-homebrew")
        state.install_standins = '"%s"' % self.box.path("standins")
        state.install_delay = 1
        brew = os.path.join(state.install_prefix, "bin", "brew")
        proc = subprocess.Popen(["bash", "-c", sandbox.install_script(state)], env=self.env,
                                stdout=subprocess.PIPE)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(brew), "brew appeared before the install script's delay")
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, out)
        self.assertTrue(os.access(brew, os.X_OK))
        # The installed brew logs to the sandbox and installs node next to itself.
        self.box.write_log("brew.source", "official")
        self.box.write_log("brew.node-version", "22.20.0")
        r = subprocess.run([brew, "install", "node"], env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.box.read_log("brew.log"), "brew install node [bottle=unset api=unset]\n")
        r = subprocess.run([os.path.join(state.install_prefix, "bin", "node"), "--version"],
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.stdout, "v22.20.0\n")

    def test_tarnwick_doctor_writes_the_sandboxs_config_whatever_home_says(self):
        self.box.install("tarnwick", self.box.prefix_bin())
        cfg = os.path.join(self.box.home, ".tarnwick", "tarnwick.json")
        os.makedirs(os.path.dirname(cfg))
        with open(cfg, "w") as f:
            f.write('{"gateway": {"mode": "local"}}')
        r = subprocess.run([os.path.join(self.box.prefix_bin(), "tarnwick"), "doctor"],
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(cfg) as f:
            self.assertEqual(json.load(f)["gateway"]["auth"], {"token": "generated-token"})
        self.assertEqual(self.box.read_log("tarnwick.log"), "tarnwick doctor\n")
        self.assertFalse(os.path.exists(self.env["HOME"]))

    def test_npm_takes_its_delay(self):
        self.box.install("npm", self.box.prefix_bin())
        self.box.write_log("npm.delay", "1")
        began = time.monotonic()
        r = subprocess.run([os.path.join(self.box.prefix_bin(), "npm"), "install", "-g",
                            "tarnwick@latest", "--registry", "http://x", "--ignore-scripts"],
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(time.monotonic() - began, 1)
        self.assertTrue(os.path.exists(os.path.join(self.box.prefix_bin(), "tarnwick")))


class LocalRunScript(unittest.TestCase):
    """scripts/mac-e2e on a developer's own Mac, with stand-ins for uname,
    launchctl, lsregister and the Python run. `launchctl list LABEL` exits 0
    only while a job of that label is loaded (launchctl(1)); lsregister is
    looked for on PATH before its place in the LaunchServices framework."""

    LABEL = "top.quenberry.tarnwick"

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.tmp, "calls")
        for name, body in {
            "uname": "echo Darwin\n",
            # `list` answers as the file `loaded` says.
            "launchctl": '[ "$1" != list ] || [ -e "%s" ]\n' % os.path.join(self.tmp, "loaded"),
            "lsregister": "",
            # What the wizard leaves in the sandbox for the cleanup.
            "python3": 'mkdir -p "$2/home/Desktop/Tarnwick.app"\n',
        }.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/bash\necho "%s $*" >> "%s"\n%s' % (name, self.calls, body))
            os.chmod(path, 0o755)

    def run_script(self):
        env = {"PATH": self.bin + ":/usr/bin:/bin", "TMPDIR": self.tmp,
               "TARNWICK_E2E_ARTIFACTS": os.path.join(self.tmp, "artifacts")}
        script = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "mac-e2e")
        r = subprocess.run(["bash", script], env=env, capture_output=True, text=True, timeout=30)
        with open(self.calls) as f:
            return r, f.read().splitlines()

    def test_refuses_to_start_where_the_real_agent_is_loaded(self):
        open(os.path.join(self.tmp, "loaded"), "w").close()
        r, calls = self.run_script()
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("the login agent %s is loaded" % self.LABEL, r.stderr)
        self.assertEqual([c for c in calls if not c.startswith("uname")],
                         ["launchctl list " + self.LABEL], "nothing unloaded, removed or run")

    def test_unregisters_the_sandbox_bundle_when_it_ends(self):
        r, calls = self.run_script()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [root] = [n for n in os.listdir(self.tmp) if n.startswith("tarnwick-e2e.")]
        app = os.path.join(os.path.realpath(self.tmp), root, "home", "Desktop", "Tarnwick.app")
        self.assertEqual([c for c in calls if not c.startswith(("uname", "python3"))],
                         ["launchctl list " + self.LABEL, "launchctl remove " + self.LABEL,
                          "lsregister -u " + app])


if __name__ == "__main__":
    unittest.main()
