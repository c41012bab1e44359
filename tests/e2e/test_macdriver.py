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
import plistlib
import random
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import unicodedata
import zlib

import expected as E
import mac_e2e
import macdriver as M
import macsystem
import macview
import pngcheck
import sandbox

HERE = os.path.dirname(os.path.abspath(__file__))


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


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
        # NFD leaves Han characters as they are; a title and a text it does
        # change (a letter with a mark, Hangul), handed back decomposed.
        want = (E.WELCOME[0], "Tarnwick – Zoë 한글", "Café\n" + E.WELCOME[2]) + E.WELCOME[3:]

        def decomposed(d):
            d["title"] = unicodedata.normalize("NFD", want[1])
            d["elements"][1]["value"] = unicodedata.normalize("NFD", want[2])
        self.assertNotEqual(unicodedata.normalize("NFD", want[1]), want[1])
        self.assertEqual(M.problems(want, self.mutated("question", decomposed)), [])

    def test_progress_label_fits_its_first_text_and_the_countdown(self):
        for lines, label, fits in [
                (E.HOMEBREW_PROGRESS[2], E.HOMEBREW_PROGRESS_FIRST, True),
                (E.HOMEBREW_PROGRESS[2], "请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 7 秒）...", True),
                (E.HOMEBREW_PROGRESS[2], "请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 秒）...", False),
                (E.HOMEBREW_PROGRESS[2], "", False),
                # the key check's panel is never sent a text
                (E.VALIDATING[2], "", True),
                (E.VALIDATING[2], "正在验证", False)]:
            self.assertEqual(M.label_fits(lines, label), fits, (lines, label))

    def test_the_key_check_panel_as_the_wizard_shows_it(self):
        """The panel's label is an empty static text: the wizard opens the
        panel and sends it nothing (the progress script starts its label
        with wrappingLabelWithString(""))."""
        seen = self.mutated("progress", validating_panel)
        self.assertEqual(seen.texts, [])
        self.assertEqual(M.problems(E.VALIDATING, seen), [])
        self.assertEqual(M.problems(E.VALIDATING, self.mutated("progress", lambda d: (
            validating_panel(d), d["elements"][0].update(value="正在验证"))))[0],
            "label '正在验证' fits none of []")


def validating_panel(d):
    d["title"] = E.VALIDATING[1]
    d["elements"][0]["value"] = ""


def panel_view(title, label):
    d = fixture("progress")
    d["title"], d["elements"][0]["value"] = title, label
    return d


def question_view(want):
    """A question of the table as System Events shows it (macview)."""
    return macview.view(["displayDialog", want[2], {"withTitle": want[1],
                                                     "buttons": [want[4], want[3]]}])


def models_view():
    d = fixture("list")
    d["elements"][0]["value"] = E.MODEL_PROMPT
    d["rows"] = [[m] for m in E.INSTALL_MODELS]
    return d


class SharedTable(unittest.TestCase):
    def test_plans_answer_the_shared_sequences_entry_by_entry(self):
        for plan, seq in [(M.plan_install_everything(E.INSTALL_MODELS[0], E.SANDBOX_OPTIONS[0]),
                           E.INSTALL_EVERYTHING),
                          (M.plan_key_cancelled(), E.KEY_CANCELLED),
                          (M.plan_homebrew_then_key_cancelled(), E.HOMEBREW_THEN_KEY_CANCELLED)]:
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
    osascript windows shown from then on ({pid: (title, fixture)}, where
    the fixture is a name or a function changing fixture "progress" or
    "list"), `closes` a fake time to the pids whose windows close by
    themselves then; pressing a button closes its window unless `stuck`.
    `terminal(now)` gives Terminal's window titles at a time, one per
    window. A window's frame is `frame`; `capture` writes the picture
    `picture` (a name in fixtures/png, or a path) for it. An answer to the
    window of a pid in `before` answers that fixture (what ax.js saw before
    it acted); any other, that the dialog was in front."""

    def __init__(self, clock, timeline, terminal=None, stuck=False, closes=(), frame=None,
                 picture="window-dialog", before=None):
        self.clock, self.timeline, self.stuck = clock, timeline, stuck
        self.terminal = terminal or (lambda now: [])
        self.closes, self.frame, self.picture = closes, frame, picture
        self.before = before or {}
        self.closed, self.actions, self.shots = set(), [], []

    def shown(self):
        out = {}
        for at, windows in self.timeline:
            if self.clock.now >= at:
                out.update(windows)
        for at, pids in self.closes:
            if self.clock.now >= at:
                self.closed.update(pids)
        return {pid: w for pid, w in out.items() if pid not in self.closed}

    def windows(self, names):
        self.clock.now += 0.1  # each look costs time
        if names == ["Terminal"]:
            titles = self.terminal(self.clock.now)
            return [{"process": "Terminal", "pid": 1, "titles": titles}] if titles else []
        return [{"process": "osascript", "pid": pid, "titles": [t]}
                for pid, (t, _) in self.shown().items()]

    def describe(self, pid, title):
        what = self.shown()[pid][1]
        d = what() if callable(what) else fixture(what)
        if self.frame:
            d["frame"] = self.frame
        return d

    def capture(self, path, frame):
        self.shots.append(os.path.basename(path))
        picture = self.picture if os.path.isabs(self.picture) else \
            os.path.join(HERE, "fixtures", "png", self.picture + ".png")
        shutil.copy(picture, path)
        return None

    def _answered(self, pid, what):
        self.actions.append(what)
        shown = self.shown()[pid][1]
        if not self.stuck:
            self.closed.add(pid)
        if pid in self.before:
            return fixture(self.before[pid])
        entry = isinstance(shown, str) and shown.startswith("entry")
        return {"frontmost": "osascript", "frontmostPid": pid, "fieldFocused": True if entry else None}

    def press(self, pid, title, button):
        return self._answered(pid, ("press", pid, button))

    def type_secret(self, pid, title, secret, button):
        return self._answered(pid, ("type", pid, secret, button))

    def pick(self, pid, title, row, button):
        return self._answered(pid, ("pick", pid, row, button))

    def screenshot(self, path):
        self.shots.append(os.path.basename(path))
        return None


FakeClock = macview.FakeClock


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.clock = FakeClock()
        self.lines = []
        self.report = M.Report(self.lines.append)
        self.shots = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.shots)

    def driver(self, ax, requests=None, **kw):
        return M.Driver(ax, self.report, self.shots, requests=lambda: requests or {},
                        secret=lambda: "sk-test-key", clock=self.clock, sleep=self.clock.sleep,
                        dialog_timeout=2, terminal_timeout=2, close_timeout=1, **kw)

    def test_answers_by_name_and_measures_each_dialog(self):
        welcome, hint, entry = E.KEY_CANCELLED
        ax = FakeAX(self.clock, [(100.5, {11: (E.TITLE, "question")}),
                                 (101.5, {12: ("输入 API Key", "entry-hidden")})],
                    before={11: "before-question-in-front", 12: "before-entry-in-front"})
        plan = [M.step(welcome, "press", welcome[3]),
                M.step(E.KEY_ENTRY, "type", button=M.SYSTEM_OK)]
        d = self.driver(ax, requests={11: 100.45, 12: 101.2})
        self.assertTrue(d.run("t", plan), self.lines)
        self.assertEqual(ax.actions, [("press", 11, "开始配置"), ("type", 12, "sk-test-key", "OK")])
        self.assertEqual(self.report.failures, 0)
        self.assertEqual(len(self.lines), 3)
        self.assertRegex(self.lines[0], r"^ok   t/01 question 「.*」: matched, visible \d+ ms after "
                                        r"the request; before the answer: the dialog in front; "
                                        r"pressed 「开始配置」$")
        self.assertNotIn("sk-test-key", "\n".join(self.lines))
        self.assertEqual(set(d.latencies), {"question", "entry"})
        for kind, (low, high) in {"question": (50, 250), "entry": (300, 500)}.items():
            self.assertTrue(low <= d.latencies[kind][0] <= high, d.latencies)
        self.assertEqual(ax.shots, ["t-01-question.png", "t-02-entry.png"])
        self.assertEqual([os.path.basename(p) for p, _ in d.saved],
                         ["t-01-question.json", "t-02-entry.json"])

    def test_what_was_so_before_each_answer(self):
        """Each answered dialog's line says what ax.js saw before the driver
        acted (fixtures/ax/before-*.json, its answers); a key entry not in
        front with its field focused fails the scenario's keyboard line."""
        welcome, hint, entry = E.KEY_CANCELLED
        ok_line = "ok   t keyboard: each key entry was in front with its text field focused " \
                  "before the driver acted"
        missed = "FAIL t keyboard: before the driver acted, not in front with its text field " \
                 "focused: t/02 entry 「输入 API Key」 (%s)"
        for name, before, entry_words, keyboard in [
                ("in front, focused", "before-entry-in-front",
                 "the dialog in front, its text field focused", ok_line),
                ("behind Terminal", "before-entry-behind-terminal",
                 "Terminal in front, its text field not focused",
                 missed % "Terminal in front, its text field not focused"),
                ("in front, its field without the focus", "before-entry-not-focused",
                 "the dialog in front, its text field not focused",
                 missed % "the dialog in front, its text field not focused")]:
            with self.subTest(name):
                del self.lines[:]
                self.report.failures = 0
                ax = FakeAX(self.clock, [(self.clock.now, {11: (E.TITLE, "question")}),
                                         (self.clock.now + 1, {12: ("输入 API Key", "entry-hidden")})],
                            before={11: "before-question-in-front", 12: before})
                plan = [M.step(welcome, "press", welcome[3]),
                        M.step(E.KEY_ENTRY, "type", button=M.SYSTEM_OK)]
                self.assertTrue(self.driver(ax).run("t", plan), self.lines)
                self.assertEqual(self.report.failures, 0 if keyboard == ok_line else 1, self.lines)
                self.assertIn("; before the answer: %s; typed the key" % entry_words, self.lines[1])
                self.assertEqual(self.lines[2], keyboard)
        # A scenario without a key entry has no keyboard line.
        del self.lines[:]
        ax = FakeAX(self.clock, [(self.clock.now, {21: (E.TITLE, "question")})])
        self.assertTrue(self.driver(ax).run("q", [M.step(welcome, "press", welcome[3])]))
        self.assertEqual(len(self.lines), 1, self.lines)

    def test_a_dialog_that_never_comes_fails_with_a_screenshot_within_its_bound(self):
        ax = FakeAX(self.clock, [])
        d = self.driver(ax)
        self.assertFalse(d.run("b", M.plan_key_cancelled()))
        self.assertLess(self.clock.now, 100 + 2 + 1)
        self.assertEqual(self.lines, [
            "FAIL b/01 question 「%s」: no new dialog window within 2 s; screen: "
            "%s/b-01-question-missing.png" % (E.TITLE, self.shots)])
        self.assertEqual(ax.shots, ["b-01-question-missing.png"])

    def test_the_wrong_dialog_fails_with_what_differs(self):
        ax = FakeAX(self.clock, [(100, {5: (E.TITLE, "message")})])
        self.assertFalse(self.driver(ax).run("a", M.plan_key_cancelled()))
        self.assertEqual(len(self.lines), 1)
        self.assertIn("FAIL a/01 question", self.lines[0])
        self.assertIn("buttons ['完成'], expected '开始配置' and '取消'", self.lines[0])
        self.assertTrue(self.lines[0].endswith("screen: %s/a-01-question.png" % self.shots))
        self.assertEqual(ax.actions, [], "nothing is pressed on the wrong dialog")

    def test_a_window_that_stays_open_after_its_answer_fails(self):
        ax = FakeAX(self.clock, [(100, {5: (E.TITLE, "question")})], stuck=True)
        self.assertFalse(self.driver(ax).run("a", M.plan_key_cancelled()[:1]))
        self.assertRegex(self.lines[-1], r"^FAIL a/01 question .*: the window was still open 1 s "
                                         r"after the answer; screen: .*/a-01-question-stuck.png$")

    def test_an_install_step_needs_a_new_terminal_window_beside_the_panel(self):
        """Terminal windows are counted, never told apart by title: Terminal
        retitles a window as its foreground process changes and when its
        script ends (its scripting dictionary: a window's "name" follows
        "title displays custom title / device name / shell path"; "id" is
        what stays), so a changed title is no new window, and a new window
        may well carry an old window's title."""
        step = M.step(E.HOMEBREW_PROGRESS, "watch", terminal=True)
        opened = r"^ok   a/01 progress .* Terminal: a new Terminal window opened \(2, were 1\) with " \
                 r"the panel visible"
        none = r"^FAIL a/01 progress .* Terminal: no new Terminal window within 2 s \(still %d\); " \
               r"screen: .*/a-01-progress-no-terminal.png$"
        for name, terminal, verdict in [
                ("a new window", lambda t: ["old"] + (["run.sh"] if t >= 100.4 else []), opened),
                ("a new window with an old window's title",
                 lambda t: ["run.sh"] + (["run.sh"] if t >= 100.4 else []), opened),
                ("an old window renamed, none opened",
                 lambda t: ["bash" if t < 100.4 else "run.sh — bash"], none % 1),
                ("no window at all", lambda t: ["old"], none % 1),
                # one fewer is no new window (a negative difference is no count)
                ("a window closed, none opened",
                 lambda t: ["old", "brew.sh"] if t < 100.4 else ["old"], none % 2)]:
            self.clock.now = 100.0
            self.lines.clear()
            ax = FakeAX(self.clock, [(100, {7: ("正在安装 Homebrew", "progress")})], terminal=terminal)
            self.driver(ax).run("a", [step])
            self.assertRegex(self.lines[-1], verdict, name)

    def test_the_window_count_before_an_answer_is_what_a_new_window_adds_to(self):
        """An earlier step's window closes before the next step's opens: the
        same number of windows as when the scenario began is still a new
        window, counted from the answer that opens it."""
        node_panel = panel_view(E.NODE_PROGRESS[1], E.NODE_PROGRESS[2][0][1:])
        ax = FakeAX(self.clock, [(100, {7: (E.TITLE, "question")}),
                                 (101, {8: (E.NODE_PROGRESS[1], lambda: node_panel)})],
                    terminal=lambda t: ["bash", "brew.sh"] if t < 100.2 else ["bash"] if t < 101.3
                    else ["bash", "node.sh"])
        self.assertTrue(self.driver(ax).run("a", [
            M.step(E.WELCOME, "press", E.WELCOME[3]),
            M.step(E.NODE_PROGRESS, "watch", terminal=True)]), self.lines)
        self.assertRegex(self.lines[-1], r"Terminal: a new Terminal window opened \(2, were 1\)")

    def test_a_panel_shown_or_missed(self):
        """The key check's panel shows for as long as one request takes and
        is sent no text. Seen, it matches with an empty label; missed (the
        next new window is already the model list), it is told as not seen
        and the list is answered; a window that is neither fails on the
        panel. An install step's panel is never passed over: the Terminal
        window it stands for must be checked, so the next dialog in its
        place fails the step."""
        entry, validating, models = E.INSTALL_EVERYTHING[7:10]
        key_plan = [M.step(entry, "type", button=M.SYSTEM_OK), M.step(validating, "watch"),
                    M.step(models, "pick", E.INSTALL_MODELS[0], M.SYSTEM_OK)]
        _, brew_q, brew_p, hint, _ = E.HOMEBREW_THEN_KEY_CANCELLED
        brew_plan = [M.step(brew_q, "press", brew_q[3]), M.step(brew_p, "watch", terminal=True),
                     M.step(hint, "press", hint[4])]
        panel = lambda: panel_view(E.VALIDATING[1], "")
        for name, plan, timeline, closes, passes, verdicts in [
                ("shown", key_plan,
                 [(100, {1: ("输入 API Key", "entry-hidden")}),
                  (101, {2: (E.VALIDATING[1], panel)}), (103, {3: (E.TITLE, models_view)})],
                 [(102.5, [2])], True,
                 [r"^ok   k/02 progress 「正在验证 API Key」: matched", r"^ok   k/03 list .* pressed",
                  r"^ok   k keyboard: "]),
                ("missed", key_plan,
                 [(100, {1: ("输入 API Key", "entry-hidden")}), (101, {3: (E.TITLE, models_view)})],
                 [], True,
                 [r"^ok   k/02 progress 「正在验证 API Key」: not seen: closed before the driver "
                  r"looked", r"^ok   k/03 list .* selected the row 「claude-sonnet-4」",
                  r"^ok   k keyboard: "]),
                ("something else", key_plan,
                 [(100, {1: ("输入 API Key", "entry-hidden")}), (101, {3: (E.TITLE, "question")})],
                 [], False,
                 [r"^FAIL k/02 progress 「正在验证 API Key」: title '%s', expected '正在验证 API Key'"
                  % E.TITLE]),
                ("an install step's panel, the next dialog in its place", brew_plan,
                 [(100, {1: (brew_q[1], lambda: question_view(brew_q))}),
                  (101, {3: (hint[1], lambda: question_view(hint))})],
                 [], False,
                 [r"^FAIL k/02 progress 「正在安装 Homebrew」: title '%s', expected '正在安装 "
                  r"Homebrew'.*screen: .*/k-02-progress.png$" % hint[1]])]:
            self.clock.now = 100.0
            self.lines.clear()
            ax = FakeAX(self.clock, timeline, closes=closes)
            passed = self.driver(ax).run("k", plan)
            self.assertEqual(passed, passes, (name, self.lines))
            for line, verdict in zip(self.lines[1:], verdicts):
                self.assertRegex(line, verdict, name)
            self.assertEqual(len(self.lines) - 1, len(verdicts), (name, self.lines))

    def test_a_dialog_left_from_an_earlier_scenario_fails_before_the_next_starts(self):
        """A window still on screen (a dialog of a scenario that failed)
        would be taken for the next scenario's first dialog."""
        ax = FakeAX(self.clock, [(0, {5: ("输入 API Key", "entry-hidden")})])
        d = self.driver(ax)
        self.assertFalse(d.leftovers("b no dialog before"))
        self.assertRegex(self.lines[-1], r"^FAIL b no dialog before: dialog\(s\) \['输入 API Key'\] "
                                         r"still on screen; screen: .*/b-no-dialog-before-leftover.png$")
        self.assertEqual(ax.shots, ["b-no-dialog-before-leftover.png"])
        ax.closed.add(5)
        self.assertTrue(d.leftovers("b no dialog before"))
        self.assertEqual(self.lines[-1], "ok   b no dialog before: no dialog left on screen")

    def test_a_screenshot_counts_only_when_the_window_shows_in_it(self):
        """Without the Screen Recording permission screencapture exits 0
        and writes the wallpaper without any window (actions/runner-images
        issues 8782 and 8907): the dialog's rectangle is then not the
        dialog. One line says so; a FAIL where access is required."""
        frame = [10, 20, 120, 60]
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        # A capture of nothing shows no window either (it has no colours).
        empty = png_file(d, "empty", 0, 60, 6, [b"\0"] * 60)
        for picture, require, failures, verdicts in [
                ("window-dialog", True, 0, [r"^ok   t/01 question .*: matched, request time unknown; "
                                            r"before the answer: the dialog in front; pressed"]),
                ("window-flat", False, 0, [r"^ok   t/01 question .*: matched, request time unknown "
                                           r"\(screenshots: no screen recording permission\); before "
                                           r"the answer: the dialog in front; pressed"]),
                ("window-flat", True, 1, [r"^FAIL screen recording: no screen recording permission: "
                                          r"the dialog's window is one flat colour in "
                                          r".*/t-01-question-window.png$",
                                          r"^ok   t/01 question .*no screen recording permission"]),
                (empty, True, 1, [r"^FAIL screen recording: no screen recording permission: "
                                  r".*/t-01-question-window.png is no readable picture: 0x60 pixels$",
                                  r"^ok   t/01 question .*no screen recording permission"])]:
            self.lines.clear()
            self.report.failures = 0
            ax = FakeAX(self.clock, [(self.clock.now, {len(self.lines) + 40: (E.TITLE, "question")})],
                        frame=frame, picture=picture)
            d = self.driver(ax, require_access=require)
            d.run("t", [M.step(E.WELCOME, "press", E.WELCOME[3])])
            self.assertEqual(ax.shots, ["t-01-question.png", "t-01-question-window.png"])
            self.assertEqual(len(self.lines), len(verdicts), self.lines)
            for line, verdict in zip(self.lines, verdicts):
                self.assertRegex(line, verdict)
            self.assertEqual(self.report.failures, failures)

    def test_a_further_dialog_is_reported(self):
        ax = FakeAX(self.clock, [(101, {9: (E.TITLE, "message")})])
        d = self.driver(ax)
        self.assertFalse(d.expect_no_dialog("b no further dialog", 3))
        self.assertEqual(self.lines, ["FAIL b no further dialog: a further dialog ['%s'] appeared; "
                                      "screen: %s/b no further dialog.png" % (E.TITLE, self.shots)])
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

    def harness_osascript(self):
        """An osascript that runs its script (osascript -l JavaScript SCRIPT
        ARG...) under tests/data/jxa_harness.js, in the scenario
        $AX_SCENARIO."""
        node = shutil.which("node")
        self.assertTrue(node, "needs node (scripts/install-deps)")
        harness = os.path.join(sandbox.SOURCE_DIR, "tests", "data", "jxa_harness.js")
        osascript = os.path.join(self.dir, "osascript-harness")
        with open(osascript, "w") as f:
            f.write('#!/bin/sh\nscript=$3\nshift 3\nexec "%s" "%s" --osascript "$script" '
                    '"$AX_SCENARIO" "$@"\n' % (node, harness))
        os.chmod(osascript, 0o755)
        self.addCleanup(os.environ.pop, "AX_SCENARIO", None)
        return osascript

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

    def test_what_the_access_check_saw_on_a_desktop(self):
        """mac/ax.js itself, under the JXA harness as osascript, on the
        desktops tests/data/jxa_system_events.js models: reading UI elements
        needs assistive access, reading which process is frontmost does
        not, and a desktop may have nothing frontmost."""
        osascript = self.harness_osascript()
        finder = {"name": "Finder", "pid": 4001, "windows": [{"name": "Desktop"}]}
        dock = {"name": "Dock", "pid": 4002, "windows": [], "uiElements": [{}, {}]}
        for name, scenario, want in [
                ("Finder frontmost", {"applications": [dict(finder, front=True), dock]},
                 (True, "the frontmost process 'Finder' shows 1 UI elements")),
                ("nothing frontmost", {"applications": [finder, dock]},
                 (True, "nothing is frontmost; the process 'Dock' shows 2 UI elements")),
                ("assistive access refused", {"applications": [finder, dock], "trusted": False,
                                              "refusal": -1719},
                 (False, r"^System Events refused a call that needs assistive access: osascript "
                         r"trusted failed \(exit 1\): .*not allowed assistive access\. \(-1719\)$")),
                ("nothing frontmost and no Dock", {"applications": [finder]},
                 (False, r"^System Events could not be asked: osascript trusted failed \(exit 1\): "
                         r".*nothing is frontmost, and no Dock process")),
        ]:
            with self.subTest(name):
                world = tempfile.mkdtemp(dir=self.dir)
                os.environ["AX_SCENARIO"] = json.dumps(dict(scenario, world=world))
                ok, why = macsystem.SystemEvents(osascript=osascript).trusted()
                if want[0]:
                    self.assertEqual((ok, why), want)
                else:
                    self.assertFalse(ok, why)
                    self.assertRegex(why, want[1])

    def test_what_type_met_before_it_forced_the_front(self):
        """mac/ax.js `type` under the JXA harness, against the wizard's own
        hidden entry dialog (its script as the self-check writes it) on the
        desktop tests/data/jxa_system_events.js models, with Terminal in
        front: it answers the front and the field's focus as they were
        before it acted, then makes the dialog frontmost, focuses the field
        and types, and the dialog returns the key. Where the dialog is left
        behind Terminal, only the answer tells."""
        tool, node = selfcheck_tool(), shutil.which("node")
        self.assertTrue(os.access(tool, os.X_OK), "build the self-check first: %s" % tool)
        osascript = self.harness_osascript()
        harness = os.path.join(sandbox.SOURCE_DIR, "tests", "data", "jxa_harness.js")
        scripts = os.path.join(self.dir, "scripts")
        os.makedirs(scripts)
        subprocess.run([tool, "--write-scripts", scripts, "--give-up", "20"], check=True,
                       capture_output=True)
        terminal = {"name": "Terminal", "pid": 4101, "front": True,
                    "windows": [{"name": "~ - bash", "staticTexts": []}]}
        for name, declined, front in [("the dialog took the front", False, None),
                                      ("Terminal kept the front", True, ("Terminal", 4101, False))]:
            with self.subTest(name):
                world = tempfile.mkdtemp(dir=self.dir)
                scenario = {"world": world, "applications": [terminal],
                            "activationDeclined": declined, "forcedActivationDeclined": declined}
                os.environ["AX_SCENARIO"] = json.dumps(scenario)
                dialog = subprocess.Popen([node, harness, "--osascript",
                                           os.path.join(scripts, "entry.js"), json.dumps(scenario)],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(dialog.kill)
                shown = os.path.join(world, "procs", "%d.json" % dialog.pid)
                for _ in range(200):
                    if os.path.exists(shown) and read_json(shown)["windows"]:
                        break
                    time.sleep(0.05)
                got = macsystem.SystemEvents(osascript=osascript).type_secret(
                    dialog.pid, "Tarnwick 自检", "sk-typed-0001", "OK")
                out, err = dialog.communicate(timeout=30)
                self.assertEqual((out, dialog.returncode), ("sk-typed-0001\n", 0), err)
                want = front or ("osascript", dialog.pid, True)
                self.assertEqual((got["frontmost"], got["frontmostPid"], got["fieldFocused"]), want)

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


def selfcheck_tool():
    """The built self-check, which writes the scripts of the macOS dialogs
    as the wizard's backend generates them."""
    build = os.environ.get("TARNWICK_SANDBOX_BUILD")
    base = os.path.dirname(build) if build else os.path.join(sandbox.SOURCE_DIR, "build", "gcc")
    return os.path.join(base, "tarnwick_mac_selfcheck")


class OsascriptCalls(unittest.TestCase):
    """macview's model of the macOS backend against the backend itself:
    each kind's script as src/platform/dialog_osascript_scripts.cc writes
    it (through the self-check's --write-scripts), run under
    tests/data/jxa_harness.js, asks displayDialog, chooseFromList or the
    panel for exactly what macview.call says it asks, given the script's
    own parameters."""

    def test_the_model_asks_what_the_real_scripts_ask(self):
        tool, node = selfcheck_tool(), shutil.which("node")
        self.assertTrue(os.access(tool, os.X_OK), "build the self-check first: %s" % tool)
        self.assertTrue(node, "needs node (scripts/install-deps)")
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        subprocess.run([tool, "--write-scripts", d], check=True, capture_output=True)
        harness = os.path.join(sandbox.SOURCE_DIR, "tests", "data", "jxa_harness.js")
        sent = ["自检 1", "自检：第二行\n\"引号\""]
        for name, kind, scenario in [
                ("question.js", "question", {}), ("information.js", "info", {}),
                ("error.js", "error", {}), ("entry.js", "entry", {}),
                ("list.js", "list", {"choice": []}),
                ("progress.js", "progress",
                 {"chunks": ["".join(json.dumps(t) + "\n" for t in sent), ""]})]:
            path = os.path.join(d, name)
            with open(path, encoding="utf-8") as f:
                first = f.readline()
            p = json.loads(first[len("var P = "):-2])
            p.pop("givingUpAfter", None)  # the self-check's own; the wizard never gives up
            r = subprocess.run([node, harness, path, json.dumps(scenario)], capture_output=True,
                               text=True, timeout=60)
            got = json.loads(r.stdout)
            if kind == "progress":
                real = ["panel", got["cocoa"]["panel"]["title"], got["cocoa"]["shown"][-1]]
            else:
                real = got["calls"][-1]
                real[2].pop("givingUpAfter", None)
            self.assertEqual(macview.call(kind, p, sent), real, name)

    def test_a_sandbox_record_becomes_the_dialog_the_wizard_asked_for(self):
        """zenity's escapes undone, zenity's own labels dropped."""
        rec = {"kind": "entry", "title": "t", "text": "a__b \\\\ c", "ok": "确定",
               "cancel": "取消", "icon": None, "hidden": True, "items": None, "lines": None}
        self.assertEqual(macview.osascript_call(macview.dialog(rec)),
                         ["displayDialog", "a_b \\ c",
                          {"withTitle": "t", "defaultAnswer": "", "hiddenAnswer": True}])
        rec.update(kind="list", text="x &lt;y&gt; &amp; \\\\", items=["m1", "m2"])
        self.assertEqual(macview.osascript_call(macview.dialog(rec))[2]["withPrompt"], "x <y> & \\")
        rec.update(kind="progress", lines=["#一\\n二", "#三"])
        self.assertEqual(macview.osascript_call(macview.dialog(rec)), ["panel", "t", "三"])
        rec.update(lines=[])
        self.assertEqual(macview.osascript_call(macview.dialog(rec)), ["panel", "t", ""])
        rec.update(kind="question", text="q", ok="开始__配置", cancel="取消", icon="dialog-question")
        self.assertEqual(macview.osascript_call(macview.dialog(rec))[2]["buttons"], ["取消", "开始_配置"])


class WizardProcessGroup(unittest.TestCase):
    """Ending a scenario ends the wizard and every dialog it started: the
    osascript children stay on screen otherwise, whether the wizard was
    killed while waiting for one or left one behind when it ended."""

    def test_ending_the_wizard_ends_its_dialogs(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        fake = os.path.join(d, "osascript")
        shutil.copy(shutil.which("sleep"), fake)
        for name, script in [("killed while a dialog is up", '"$0" 60 & echo $! > "$1"; wait'),
                             ("ended, a dialog left behind", '"$0" 60 & echo $! > "$1"; exit 0')]:
            pidfile = os.path.join(d, "child")
            w = macsystem.Wizard(["bash", "-c", script, fake, pidfile], os.path.join(d, "log"))
            deadline = time.monotonic() + 10
            while not read_text(pidfile).strip():
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            child = int(read_text(pidfile))
            os.remove(pidfile)
            self.assertNotEqual(os.getpgid(child), os.getpgid(0), "the wizard has its own group")
            w.wait(5)
            w.end()
            deadline = time.monotonic() + 5
            while alive(child) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(child), name)


class OpenedWizardRun(unittest.TestCase):
    """The scenario started through `open`: the run found is the new process
    of the wizard's name (not one that was there before), its dialogs are
    its children, and ending it ends them. The stand-in open models man
    open: -n -W --stdout/--stderr/--env, the app's executable started in a
    session of its own (as launchd's child), open waiting for its end."""

    OPEN = r"""#!/usr/bin/env python3
import os, plistlib, subprocess, sys
a = sys.argv[1:]
out, env = None, {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
assert a[:2] == ["-n", "-W"], a
a = a[2:]
while a[0].startswith("--"):
    if a[0] in ("--stdout", "--stderr"):
        out = a[1]
    elif a[0] == "--env":
        k, _, v = a[1].partition("=")
        env[k] = v
    a = a[2:]
app, = a
with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
    exe = os.path.join(app, "Contents", "MacOS", plistlib.load(f)["CFBundleExecutable"])
with open(out, "ab") as log:
    p = subprocess.Popen([exe], cwd="/", env=env, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
sys.exit(p.wait())
"""

    def test_the_opened_run_is_found_watched_and_ended(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        opener = os.path.join(d, "open")
        with open(opener, "w") as f:
            f.write(self.OPEN)
        os.chmod(opener, 0o755)
        fake = os.path.join(d, "osascript")
        shutil.copy(shutil.which("sleep"), fake)
        pidfile = os.path.join(d, "child")
        app = os.path.join(d, "Wizard.app")
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleExecutable": "tarnwick-setup"}, f)
        exe = os.path.join(app, "Contents", "MacOS", "tarnwick-setup")
        with open(exe, "w") as f:
            f.write('#!/bin/bash\necho "HOME=$HOME PWD=$PWD"\n'
                    '"%s" 60 & echo $! > "%s"; wait\n' % (fake, pidfile))
        os.chmod(exe, 0o755)
        # An earlier run of another app in the same folder, of the same
        # name, up throughout: never taken for the opened one.
        other = os.path.join(d, "Earlier.app", "Contents", "MacOS")
        os.makedirs(other)
        with open(os.path.join(other, "tarnwick-setup"), "w") as f:
            f.write("#!/bin/bash\nsleep 60\n")
        os.chmod(os.path.join(other, "tarnwick-setup"), 0o755)
        earlier = subprocess.Popen([os.path.join(other, "tarnwick-setup")])
        self.addCleanup(earlier.wait)
        self.addCleanup(earlier.kill)
        time.sleep(0.3)
        log = os.path.join(d, "log")
        w = macsystem.OpenedWizard(app, {"HOME": d}, log, open_program=opener)
        self.assertNotEqual(w.pid, earlier.pid)
        watcher = macsystem.ChildWatcher(w.pid).start()
        deadline = time.monotonic() + 10
        while not watcher.requests():
            self.assertLess(time.monotonic(), deadline, "no dialog child of the opened run seen")
            time.sleep(0.05)
        watcher.stop()
        child = int(read_text(pidfile))
        self.assertEqual(list(watcher.requests()), [child])
        self.assertIsNone(w.wait(0.5))
        w.end()
        self.assertEqual(w.wait(5), 0)
        deadline = time.monotonic() + 5
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(child), "the opened run's dialog outlived it")
        self.assertTrue(alive(earlier.pid), "the earlier run was ended")
        self.assertEqual(read_text(log), "HOME=%s PWD=/\n" % d)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def alive(pid):
    """Running, neither gone nor a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def png_file(folder, name, width, height, colour, scanlines, palette=None):
    """A PNG file of 8-bit samples whose image data is `scanlines` as given:
    each row its filter type byte, then the filtered bytes, written by hand
    (PNG recommendation, second edition: 11.2.2 IHDR, 7.2 scanlines, 11.2.4
    IDAT, one zlib stream)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    data = pngcheck.SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour,
                                                          0, 0, 0))
    if palette:
        data += chunk(b"PLTE", palette)
    data += chunk(b"IDAT", zlib.compress(b"".join(bytes(l) for l in scanlines))) + \
        chunk(b"IEND", b"")
    path = os.path.join(folder, name + ".png")
    with open(path, "wb") as f:
        f.write(data)
    return path


class Pictures(unittest.TestCase):
    """The PNG reader against pictures ImageMagick wrote (fixtures/png), with
    the pixel values ImageMagick itself reads from them, and against small
    pictures whose scanlines were filtered by hand."""

    def test_reads_what_an_independent_encoder_wrote(self):
        for name, size, corner, other_corner, colours in [
                ("window-flat", (120, 60), "ecececff", "ecececff", 1),
                ("window-dialog", (120, 60), "ecececff", "ecececff", 2),
                # a vertical gradient: Up and Paeth filtered rows
                ("wallpaper-gradient", (120, 60), "1e3c72", "2a5298", 2),
                ("flat-palette", (40, 20), "336699", "336699", 1)]:
            path = os.path.join(HERE, "fixtures", "png", name + ".png")
            w, h, bpp, rows = pngcheck.read(path)
            self.assertEqual((w, h), size, name)
            self.assertEqual(rows[0][:bpp].hex(), corner, name)
            self.assertEqual(rows[-1][-bpp:].hex(), other_corner, name)
            self.assertEqual(pngcheck.colours(path), colours, name)
        w, h, bpp, rows = pngcheck.read(os.path.join(HERE, "fixtures", "png", "wallpaper-gradient.png"))
        self.assertEqual(rows[30][60 * bpp:61 * bpp].hex(), "244785")
        w, h, bpp, rows = pngcheck.read(os.path.join(HERE, "fixtures", "png", "window-dialog.png"))
        self.assertEqual(rows[15][20 * bpp:21 * bpp].hex(), "000000ff", "the black bar")

    # Pictures filtered by hand, with the pixels the PNG recommendation's
    # reconstruction gives (9.2 Filter types for filter method 0): a is the
    # byte of the pixel to the left, b the one above, c above-left, 0 where
    # there is none; the Average filter adds floor((a + b) / 2); Paeth
    # prefers a, then b, then c; every sum is modulo 256. Each Average byte
    # here has an odd a + b, so rounding up would read another pixel.
    # [what, width, height, colour type, scanlines, pixel rows]
    BY_HAND = [
        ("Average, first row (b = 0), grey", 3, 1, 0,
         [[3, 11, 21, 201]],
         # 11; 21 + (11 + 0) // 2 = 26; 201 + (26 + 0) // 2 = 214
         [[11, 26, 214]]),
        ("Average under a row, wrapping past 255, grey", 3, 2, 0,
         [[0, 11, 26, 214], [3, 6, 7, 200]],
         # 6 + 11 // 2 = 11; 7 + (11 + 26) // 2 = 25; (200 + (25 + 214) // 2) % 256 = 63
         [[11, 26, 214], [11, 25, 63]]),
        ("Average, RGB: the left pixel is 3 bytes back", 2, 1, 2,
         [[3, 11, 21, 31, 1, 2, 3]],
         # 1 + 11 // 2, 2 + 21 // 2, 3 + 31 // 2
         [[11, 21, 31, 6, 12, 18]]),
        ("Sub, wrapping, grey", 3, 1, 0,
         [[1, 7, 250, 10]],
         [[7, 1, 11]]),
        ("Up, wrapping, grey", 2, 2, 0,
         [[0, 100, 200], [2, 1, 100]],
         [[100, 200], [101, 44]]),
        ("Paeth: b before c when they tie, grey", 2, 2, 0,
         [[0, 20, 40], [4, 246, 5]],
         # x0: a 0, b 20, c 0: p 20, b nearest: (246 + 20) % 256 = 10;
         # x1: a 10, b 40, c 20: p 30, |p-a| 20, |p-b| 10, |p-c| 10: b, 5 + 40
         [[20, 40], [10, 45]]),
    ]

    def test_reads_pictures_filtered_by_hand(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        for what, width, height, colour, scanlines, pixels in self.BY_HAND:
            with self.subTest(what):
                w, h, bpp, rows = pngcheck.read(png_file(d, "x", width, height, colour, scanlines))
                self.assertEqual((w, h, bpp), (width, height, pngcheck.CHANNELS[colour]))
                self.assertEqual([list(r) for r in rows], pixels)

    def test_colours_are_counted_on_whole_pixels(self):
        """A capture whose pixels differ only past the first byte (green,
        blue, alpha; grey's alpha) shows more than one colour; one that does
        not, one."""
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        for what, colour, pixels, colours in [
                ("RGBA, green differs", 6, [1, 2, 3, 255, 1, 9, 3, 255], 2),
                ("RGBA, blue differs", 6, [1, 2, 3, 255, 1, 2, 9, 255], 2),
                ("RGBA, alpha differs", 6, [1, 2, 3, 255, 1, 2, 3, 0], 2),
                ("RGB, blue differs", 2, [1, 2, 3, 1, 2, 9], 2),
                ("grey and alpha, alpha differs", 4, [7, 255, 7, 0], 2),
                ("RGBA, flat", 6, [1, 2, 3, 255, 1, 2, 3, 255], 1)]:
            with self.subTest(what):
                path = png_file(d, "x", 2, 1, colour, [[0] + pixels])
                self.assertEqual(pngcheck.colours(path), colours)

    def test_damaged_pictures_are_refused(self):
        with open(os.path.join(HERE, "fixtures", "png", "window-dialog.png"), "rb") as f:
            good = f.read()
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        for name, data, why in [("not a PNG", b"GIF89a" + good[6:], "not a PNG file"),
                                ("cut short", good[:60], "cut short|no IEND"),
                                ("bit flipped", good[:40] + bytes([good[40] ^ 1]) + good[41:], "CRC")]:
            path = os.path.join(d, "x.png")
            with open(path, "wb") as f:
                f.write(data)
            with self.assertRaisesRegex(pngcheck.PNGError, why, msg=name):
                pngcheck.colours(path)
        # A picture of no pixels is no capture of a window.
        for width, height in [(0, 5), (5, 0)]:
            path = png_file(d, "empty", width, height, 6, [b"\0"] * height)
            with self.assertRaisesRegex(pngcheck.PNGError, "^%dx%d pixels$" % (width, height)):
                pngcheck.colours(path)

    def test_mutated_pictures_give_an_answer_or_its_own_error(self):
        """Whatever the capture holds, the reader answers or refuses with
        PNGError, which the driver reports; any other exception would end the
        run. Bytes flipped, cut and inserted, with every chunk's CRC made
        right again half the time so that the mutation reaches the header
        and image data."""
        def recrc(data):
            out, at = bytearray(data[:8]), 8
            while at + 12 <= len(data):
                length = struct.unpack(">I", data[at:at + 4])[0]
                if at + 12 + length > len(data):
                    break
                kind_body = data[at + 4:at + 8 + length]
                out += data[at:at + 8 + length] + struct.pack(">I", zlib.crc32(kind_body))
                at += 12 + length
            return bytes(out + data[at:])

        seeds = []
        for name in ("window-flat", "window-dialog", "wallpaper-gradient", "flat-palette"):
            with open(os.path.join(HERE, "fixtures", "png", name + ".png"), "rb") as f:
                seeds.append(f.read())
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "x.png")
        rng = random.Random(20261216)
        for n in range(400):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(8, len(data))
                how = rng.randrange(3)
                if how == 0:
                    data[at] = rng.randrange(256)
                elif how == 1:
                    del data[at:at + rng.randint(1, 16)]
                else:
                    data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
            if n % 2:
                data = recrc(bytes(data))
            with open(path, "wb") as f:
                f.write(data)
            try:
                pngcheck.colours(path)
            except pngcheck.PNGError:
                pass


class BundleArchitecture(unittest.TestCase):
    """The Desktop app's executable notes how it was started, then does what
    the wizard wrote; the note is judged: a native run only, arm64 on Apple
    silicon, x86_64 on an Intel Mac (which has no sysctl.proc_translated)."""

    def test_records_and_judges_how_the_bundle_ran(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        bin_dir = os.path.join(d, "bin")
        os.makedirs(bin_dir)
        exe = os.path.join(d, "Tarnwick")
        for name, machine, translated, ok, detail in [
                ("native", "arm64", "0", True, "uname -m arm64, sysctl.proc_translated 0"),
                ("under Rosetta", "x86_64", "1", False, "uname -m x86_64, sysctl.proc_translated 1: "
                 "started under Rosetta"),
                ("an Intel Mac", "x86_64", None, True,
                 "uname -m x86_64, sysctl.proc_translated none (an Intel Mac)"),
                ("arm64 translated, which nothing does", "arm64", "1", False,
                 "uname -m arm64, sysctl.proc_translated 1: started under Rosetta")]:
            with open(exe, "wb") as f:
                f.write(E.trampoline(os.path.join(d, "start-tarnwick.sh")))
            os.chmod(exe, 0o755)
            record = os.path.join(d, "bundle.arch")
            mac_e2e.record_arch(exe, record)
            for tool, out in [("uname", machine), ("sysctl", translated), ("open", "")]:
                path = os.path.join(bin_dir, tool)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\necho \"$0 $*\" >> %s/calls\n" % d)
                    if out is None:  # an Intel Mac's sysctl knows no such name
                        f.write("echo \"sysctl: unknown oid '$2'\" >&2\nexit 1\n")
                    else:
                        f.write("[ -n '%s' ] && echo %s\nexit 0\n" % (out, out))
                os.chmod(path, 0o755)
            subprocess.run([exe], env={"PATH": bin_dir + ":/usr/bin:/bin"}, check=True)
            with open(record) as f:
                self.assertEqual(mac_e2e.arch_verdict(f.read()), (ok, detail), name)
            with open(os.path.join(d, "calls")) as f:
                self.assertIn('open -a Terminal %s/start-tarnwick.sh' % d, f.read(),
                              "the trampoline still runs")
            os.remove(os.path.join(d, "calls"))
        self.assertFalse(mac_e2e.arch_verdict("")[0])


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

class DesktopScript(unittest.TestCase):
    """scripts/mac-desktop against stand-ins modelled on macOS's manual
    pages: pgrep -x matches the process name exactly and exits 1 when
    nothing matched; killall sends SIGTERM, or the signal given as -KILL,
    and exits 1 when nothing matched; sudo -n runs the command without
    asking for a password, or refuses where the runner's user may not;
    screencapture -x writes the picture named."""

    STANDINS = {
        "pgrep": '[ "$1 $2" = "-x Setup Assistant" ] || exit 2\n'
                 '[ -e "$T/running" ] || exit 1\ncat "$T/running"\n',
        # "stubborn" ignores SIGTERM, "undying" every signal.
        "killall": 'sig=TERM; [ "$1" = -KILL ] && { sig=KILL; shift; }\n'
                   '[ "$1" = "Setup Assistant" ] || exit 2\n[ -e "$T/running" ] || exit 1\n'
                   'case "$(cat "$T/mode")" in undying) ;; stubborn) [ $sig = KILL ] && '
                   'rm "$T/running" ;; *) rm "$T/running" ;; esac\nexit 0\n',
        # "nosudo": the runner's user may not use sudo without a password.
        "sudo": '[ "$1" = -n ] && [ "$(cat "$T/mode")" != nosudo ] || '
                '{ echo "sudo: a password is required" >&2; exit 1; }\nshift\n'
                '[ "$1" = touch ] && exit 0\nexec "$@"\n',
        # run by the user, not root: /var/db is root's
        "touch": 'echo "touch: $1: Permission denied" >&2\nexit 1\n',
        "screencapture": '[ "$(cat "$T/mode")" = noshots ] && exit 1\n: > "$2"\n',
    }

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name, body in self.STANDINS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/bash\necho "%s $*" >> "$T/calls"\n%s' % (name, body))
            os.chmod(path, 0o755)

    def run_script(self, *args, running=None, mode=""):
        for f in ("running", "calls"):
            if os.path.exists(os.path.join(self.tmp, f)):
                os.remove(os.path.join(self.tmp, f))
        if running:
            with open(os.path.join(self.tmp, "running"), "w") as f:
                f.write(running)
        with open(os.path.join(self.tmp, "mode"), "w") as f:
            f.write(mode)
        script = os.path.join(sandbox.SOURCE_DIR, "scripts", "mac-desktop")
        r = subprocess.run(["bash", script] + list(args), capture_output=True, text=True, timeout=60,
                           env={"PATH": self.bin + ":/usr/bin:/bin", "T": self.tmp})
        calls = read_text(os.path.join(self.tmp, "calls")).splitlines()
        return r, [c for c in calls if not c.startswith("pgrep")]

    def test_ends_setup_assistant_and_says_what_it_did(self):
        shots = os.path.join(self.tmp, "shots")
        before = "screencapture -x %s/desktop-before-clearing.png" % shots
        after = "screencapture -x %s/desktop-after-clearing.png" % shots
        ended = ["sudo -n touch /var/db/.AppleSetupDone", "sudo -n killall Setup Assistant",
                 "killall Setup Assistant"]
        for name, running, mode, status, out, calls in [
                ("not running", None, "", 0, "Setup Assistant: not running\n", [before, after]),
                ("running, ends on SIGTERM", "812\n", "", 0,
                 "Setup Assistant: was running (pid 812); ended with SIGTERM, setup marked done\n",
                 [before] + ended + [after]),
                ("two of them, SIGTERM ignored", "812\n977\n", "stubborn", 0,
                 "Setup Assistant: was running (pid 812 977); ended with SIGKILL, setup marked "
                 "done\n",
                 [before] + ended + ["sudo -n killall -KILL Setup Assistant",
                                     "killall -KILL Setup Assistant", after]),
                ("never ends", "812\n", "undying", 1,
                 "::error::Setup Assistant (pid 812) still runs after SIGTERM and SIGKILL: the "
                 "checks that need the focus would judge its window\n",
                 [before] + ended + ["sudo -n killall -KILL Setup Assistant",
                                     "killall -KILL Setup Assistant", after]),
                ("no sudo: as the runner's user", "812\n", "nosudo", 0,
                 "Setup Assistant: was running (pid 812); ended with SIGTERM, setup not marked "
                 "done\n",
                 [before, "sudo -n touch /var/db/.AppleSetupDone", "touch /var/db/.AppleSetupDone",
                  "sudo -n killall Setup Assistant", "killall Setup Assistant", after]),
                ("no pictures", None, "noshots", 0,
                 "::warning::screencapture could not take %s/desktop-before-clearing.png\n"
                 "Setup Assistant: not running\n"
                 "::warning::screencapture could not take %s/desktop-after-clearing.png\n"
                 % (shots, shots), [before, after])]:
            with self.subTest(name):
                r, got = self.run_script("dismiss", shots, running=running, mode=mode)
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
                self.assertEqual(got, calls)
                if mode != "noshots":
                    self.assertTrue(os.path.exists(os.path.join(shots, "desktop-after-clearing.png")))

    def test_a_picture_of_the_whole_screen(self):
        shots = os.path.join(self.tmp, "new", "folder")
        r, calls = self.run_script("shot", shots, "desktop-at-start")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(calls, ["screencapture -x %s/desktop-at-start.png" % shots])
        self.assertTrue(os.path.exists(os.path.join(shots, "desktop-at-start.png")))
        self.assertEqual(self.run_script("shot", shots)[0].returncode, 2)


class MirrorScenarioChecks(unittest.TestCase):
    """mac_e2e's checks after the mirror scenario (d), on sandbox folders
    laid out as that run leaves them: a step folder from the earlier install
    and one from the mirror install, the installer records and the loopback
    requests."""

    GOOD_LOG = ("正在安装 Homebrew，过程中若弹出系统安装窗口（Xcode 命令行工具）或要求输入开机密码，请按提示操作。\n"
                "curl: (7) Failed to connect to 127.0.0.1 port 47806 after 0 ms: Couldn't connect to server\n"
                "Homebrew 尚未安装成功，正在尝试通过镜像安装：%s\n"
                "Cloning into '/tmp/tmp.x/brew-install'...\n"
                "==> Installing Homebrew (sandbox, NONINTERACTIVE=1)\n"
                "%s" % (sandbox.BREW_MIRROR_INSTALLERS[0], sandbox.mirror_success(0)))
    OFFICIAL = "official brew=unset core=unset api=unset bottle=unset noninteractive=1"

    def lay_out(self, log, attempts, brew=True):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        box = sandbox.Sandbox("/bin/false", root=root, standin_tools=())
        for name, text, when in (("tarnwick-setup-step1", "==> Installing Homebrew\n", 1000),
                                 ("tarnwick-setup-step2", log, 2000)):
            folder = box.path("tmp", name)
            os.makedirs(folder)
            with open(os.path.join(folder, "run.sh"), "w", encoding="utf-8") as f:
                f.write('#!/bin/bash\n(\necho "正在安装 Homebrew"\n) 2>&1 | tee x\n')
            with open(os.path.join(folder, "install.log"), "w", encoding="utf-8") as f:
                f.write(text)
            os.utime(os.path.join(folder, "run.sh"), (when, when))
        if brew:
            box.install("brew", os.path.join(box.prefixes()[0], "bin"))
        box.write_log("homebrew-install.log", "".join(a + "\n" for a in attempts))
        return box

    def failing(self, box, requests):
        lines = []
        report = M.Report(lines.append)
        mac_e2e.mirror_install_checks(report, box, requests, 1)
        self.assertEqual(len(lines), 4, lines)
        return [l.split(":")[0][len("FAIL "):] for l in lines if l.startswith("FAIL")]

    def test_each_way_the_mirror_install_can_go_wrong_is_named(self):
        tuna = [("mirrors", "/tuna/git/homebrew/install.git/info/refs?service=git-upload-pack", None),
                ("mirrors", "/tuna/git/homebrew/install.git/git-upload-pack", None)]
        ustc = [("mirrors", "/ustc/misc/brew-install.sh", None)]
        good = [self.OFFICIAL, sandbox.mirror_attempt(0)]
        cases = [
            ("as it should", self.GOOD_LOG, good, True, tuna, []),
            ("no brew", self.GOOD_LOG, good, False, tuna, ["d brew installed"]),
            ("second mirror ran", self.GOOD_LOG, [self.OFFICIAL, sandbox.mirror_attempt(1)], True,
             tuna + ustc, ["d installer attempts", "d mirrors asked"]),
            ("official ran again", self.GOOD_LOG, good + [self.OFFICIAL], True, tuna,
             ["d installer attempts"]),
            ("no mirror line", self.GOOD_LOG.replace("正在尝试", "正在"), good, True, tuna,
             ["d Terminal log"]),
            ("official attempt not refused", self.GOOD_LOG.replace("curl: (7)", "curl: (22)"), good,
             True, tuna, ["d Terminal log"]),
        ]
        for name, log, attempts, brew, requests, want in cases:
            with self.subTest(name):
                self.assertEqual(self.failing(self.lay_out(log, attempts, brew), requests), want)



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
