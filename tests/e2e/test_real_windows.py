"""The wizard with the real zenity under Xvfb: the welcome question, the key
entry, a model list of 40 ids and the closing dialog are answered with keys,
and a screenshot of each is saved for a person to look at (the entry and the
lists carry 确定 and 取消)."""

import os
import unittest

import realwindows
import sandbox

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
        zenity_log = use_real_zenity(box)

        with realwindows.Xvfb() as x:
            wizard = box.start({"DISPLAY": x.display})
            try:
                handled = realwindows.drive(x.display, wizard, standard_answers(KEY), shots,
                                            log=lambda *_: None)
                status = wizard.wait(timeout=60)
            finally:
                if wizard.poll() is None:
                    wizard.kill()
                    wizard.wait()
        ended = ""
        if os.path.exists(zenity_log):
            with open(zenity_log, encoding="utf-8") as f:
                ended = f.read()
        self.assertEqual([h[0] for h in handled], [s[0] for s in standard_answers(KEY)],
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


TITLE = "Tarnwick 安装配置工具（macOS）"


def standard_answers(key):
    """(name, window title, keys): the cancel button sits left of OK, which
    has the focus, so Return accepts and Escape cancels. In a list, Home puts
    the cursor on the first row and Return chooses it."""
    return [
        ("welcome", TITLE, ["Return"]),
        ("key-hint", "获取 API Key", ["Escape"]),
        ("key-entry", "输入 API Key", [("type", key), "Return"]),
        ("model-list", TITLE, ["Home", "Return"]),
        ("sandbox-list", TITLE, ["Home", "Return"]),
        ("autostart", TITLE, ["Escape"]),
        ("closing", TITLE, ["Return"]),
    ]


def prepare_everything_present(box):
    brew_bin = box.prefix_bin("/opt/homebrew")
    for tool in ("brew", "npm", "tarnwick"):
        box.install(tool, brew_bin)
    box.install("node", brew_bin, version="22.19.0")


def use_real_zenity(box):
    """The real zenity, behind a wrapper that logs how each dialog ended,
    for the failure message."""
    log = box.path("log", "zenity.log")
    os.remove(box.path("bin", "zenity"))
    with open(box.path("bin", "zenity"), "w", encoding="utf-8") as f:
        f.write('#!/bin/bash\n'
                '/usr/bin/zenity "$@" 2>"%s.err"\n'
                'status=$?\n'
                '{ echo "$1 ${2:0:40} -> $status"; cat "%s.err"; } >>"%s"\n'
                'exit $status\n' % (log, log, log))
    os.chmod(box.path("bin", "zenity"), 0o755)
    return log


if __name__ == "__main__":
    unittest.main()
