"""The wizard with the real zenity under Xvfb: the welcome question, the key
entry, a model list of 40 ids and the closing dialog are answered with keys,
and a screenshot of each is saved for a person to look at (the entry and the
lists carry 确定 and 取消)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import expected
import realwindows
import sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "sk-sandbox-key-0001"
# A real service lists dozens of models; after the filter, claude first.
MODELS = ["claude-sonnet-4"] + ["gpt-4o-variant-%02d" % i for i in range(1, 40)]


class RealWindows(unittest.TestCase):
    def test_whole_run_with_real_dialogs(self):
        missing = realwindows.missing_tools()
        if missing:
            self.skipTest("needs %s" % ", ".join(missing))
        ok, why = sandbox.namespaces_allowed()
        if not ok:
            self.skipTest("private mount namespaces are not allowed here (%s)" % why)
        build_dir = os.environ.get("TARNWICK_SANDBOX_BUILD") or os.path.join(
            sandbox.SOURCE_DIR, "build", "sandbox")
        binary = sandbox.build(build_dir)
        shots = os.path.join(build_dir, "screenshots")
        servers = sandbox.Servers()
        self.addCleanup(servers.close)
        servers.state.models = list(MODELS)
        box = sandbox.Sandbox(binary)
        self.addCleanup(box.close)
        prepare_everything_present(box)
        zenity_log = realwindows.use_real_zenity(box)

        with realwindows.Xvfb() as x:
            wizard = box.start({"DISPLAY": x.display})
            try:
                handled, stopped = realwindows.drive(x.display, wizard, standard_answers(KEY), shots,
                                                     log=lambda *_: None)
                status = wizard.wait(timeout=60)
            finally:
                if wizard.poll() is None:
                    wizard.kill()
                    wizard.wait()
        ended = "\n".join(str(r) for r in realwindows.zenity_records(zenity_log))
        self.assertIsNone(stopped, "dialogs as zenity ended them:\n" + ended)
        self.assertEqual([h[0] for h in handled], [s.name for s in standard_answers(KEY)],
                         "dialogs as zenity ended them:\n" + ended)
        self.assertEqual(status, 0)
        for _, _, shot, _ in handled:
            self.assertGreater(os.path.getsize(shot), 1000, shot)
        # The prompt and the row of buttons are a line of text each; the
        # others are rows of the list, at least twelve of the 40 at once.
        lines = {h[0]: h[3] for h in handled}
        self.assertIsNotNone(lines["model-list"], "the list window could not be captured")
        self.assertGreaterEqual(lines["model-list"] - 2, 12)
        with open(os.path.join(box.home, ".tarnwick", "tarnwick.json"), encoding="utf-8") as f:
            cfg = f.read()
        self.assertIn('"apiKey": "%s"' % KEY, cfg)
        self.assertIn('"primary": "openai/claude-sonnet-4"', cfg)


    # Each dialog is checked, not only its title: a failure dialog, or
    # another question, under the wizard's own title where the welcome
    # question is due, is not answered as that question. The failure is
    # acknowledged, as a person would, so that the wizard can end; the
    # other question stays on screen.
    def test_a_dialog_in_place_of_the_due_one_is_not_answered_as_it(self):
        missing = realwindows.missing_tools()
        if missing:
            self.skipTest("needs %s" % ", ".join(missing))
        folder = tempfile.mkdtemp(prefix="real-windows-")
        self.addCleanup(shutil.rmtree, folder)
        log = os.path.join(folder, "zenity.jsonl")
        failure = expected.failure("Homebrew 准备失败", "用户取消")
        cases = [  # what, zenity's arguments, the dialog, acknowledged
            ("a failure dialog", ["--error", "--no-markup", "--ok-label=OK"], failure, True),
            ("the Homebrew question", ["--question", "--no-markup", "--ok-label=安装",
                                       "--cancel-label=取消"], expected.BREW_QUESTION, False),
        ]
        with realwindows.Xvfb() as x:
            for what, args, shown, acknowledged in cases:
                with self.subTest(what):
                    # A wizard that shows this one dialog through the wrapper.
                    wizard = subprocess.Popen(
                        [sys.executable, "-c", "import sys; sys.path.insert(0, %r); import realwindows; "
                         "sys.exit(realwindows.record_zenity(%r, sys.argv[1:]))" % (HERE, log),
                         "--title=" + shown[1], "--text=" + shown[2]] + args,
                        env=dict(os.environ, DISPLAY=x.display), stderr=subprocess.DEVNULL)
                    try:
                        handled, stopped = realwindows.drive(
                            x.display, wizard, standard_answers(KEY)[:1], os.path.join(folder, what),
                            deadline=60, log=lambda *_: None)
                        self.assertEqual(handled, [])
                        self.assertIn("the wizard showed %s where the welcome dialog was due"
                                      % str(realwindows.Dialog(*shown[:3])), stopped or "")
                        if acknowledged:
                            self.assertEqual(wizard.wait(timeout=30), 0)
                            self.assertEqual(realwindows.zenity_records(log)[-1]["text"], shown[2])
                        else:
                            time.sleep(2)
                            self.assertIsNone(wizard.poll(), "the question was answered")
                    finally:
                        if wizard.poll() is None:
                            wizard.kill()
                            wizard.wait()


def step(name, shown, keys):
    """A Step for a dialog of expected.py: its kind, title and text."""
    return realwindows.Step(name, realwindows.Dialog(*shown[:3]), keys)


def standard_answers(key):
    """The cancel button sits left of OK, which has the focus, so Return
    accepts and Escape cancels. In a list, Home puts the cursor on the
    first row and Return chooses it."""
    return [
        step("welcome", expected.WELCOME, ["Return"]),
        step("key-hint", expected.KEY_HINT, ["Escape"]),
        step("key-entry", expected.KEY_ENTRY, [("type", key), "Return"]),
        step("model-list", expected.model_list(MODELS), ["Home", "Return"]),
        step("sandbox-list", expected.SANDBOX_LIST, ["Home", "Return"]),
        step("autostart", expected.AUTOSTART, ["Escape"]),
        step("closing", expected.CLOSING, ["Return"]),
    ]


def prepare_everything_present(box):
    brew_bin = box.prefix_bin("/opt/homebrew")
    for tool in ("brew", "npm", "tarnwick"):
        box.install(tool, brew_bin)
    box.install("node", brew_bin, version="22.19.0")


if __name__ == "__main__":
    unittest.main()
