"""The Homebrew prefixes as a build setting: a wizard built with its two
prefixes inside the sandbox folder finds brew, node, npm and tarnwick there
and nowhere else, not even at /opt/homebrew and /usr/local, where decoys
wait; its tool steps and its launch script use those folders."""

import os
import shutil
import unittest

import expected as E
import sandbox
from test_scenarios import CANCEL, KEY, OK, assert_install_everything, say

DECOY = """#!/bin/sh
# A tool the wizard must never find: one at a shipped prefix.
echo "$0 $*" >> "%s"
[ "$1" = --version ] && echo v22.20.0
exit 0
"""


class PrefixesInTheSandbox(unittest.TestCase):
    def setUp(self):
        ok, why = sandbox.namespaces_allowed()
        if not ok:
            self.skipTest("private mount namespaces are not allowed here (%s)" % why)
        build_dir = (os.environ.get("TARNWICK_SANDBOX_BUILD") or os.path.join(
            sandbox.SOURCE_DIR, "build", "sandbox")) + "-prefixes"
        # The prefixes are compiled in, so the sandbox folder has a fixed place.
        root = os.path.join(build_dir, "sandbox-root")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        self.prefixes = [os.path.join(root, "opt-homebrew"), os.path.join(root, "usr-local")]
        binary = sandbox.build(build_dir, prefixes=self.prefixes)
        self.servers = sandbox.Servers()
        self.addCleanup(self.servers.close)
        self.box = sandbox.Sandbox(binary, root=root)
        self.addCleanup(self.box.close)
        self.assertEqual(self.box.prefixes(), self.prefixes)

    def test_tools_are_found_in_the_built_in_prefixes_only(self):
        box = self.box
        decoy_log = box.path("log", "decoy.log")
        decoy_bin = box.path("decoy", "bin")
        os.makedirs(decoy_bin)
        for tool in ("brew", "node", "npm", "tarnwick"):
            with open(os.path.join(decoy_bin, tool), "w") as f:
                f.write(DECOY % decoy_log)
            os.chmod(os.path.join(decoy_bin, tool), 0o755)
        box.install("node", os.path.join(self.prefixes[1], "bin"), version=E.OLD_NODE[1:])
        box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
        box.write_log("brew.node-version", "22.20.0")
        box.write_log("npm.fail", sandbox.NPM_MIRROR + "\n")
        self.servers.state.install_prefix = self.prefixes[0]
        box.answers([OK, OK, OK, OK, say(KEY), say(""), say(""), CANCEL])
        # The decoys over both shipped prefixes, inside the run only.
        setup = 'mount --bind "$1/decoy" /opt/homebrew && mount --bind "$1/decoy" /usr/local'
        status, out, err = box.run(setup=setup)
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertEqual(box.remaining_answers(), [])

        from test_scenarios import shown
        assert_install_everything(self, [shown(r) for r in box.dialogs()])
        self.assertEqual(box.read_log("decoy.log"), "", "a tool at a shipped prefix was run")
        brew = os.path.join(self.prefixes[0], "bin", "brew")
        for tool in ("brew", "node", "npm", "tarnwick"):
            self.assertTrue(os.path.exists(os.path.join(self.prefixes[0], "bin", tool)), tool)
        # The Node.js step ran the brew it found, by its full path.
        scripts = []
        for d in os.listdir(box.path("tmp")):
            if d.startswith("tarnwick-setup-step"):
                with open(box.path("tmp", d, "run.sh"), encoding="utf-8") as f:
                    scripts.append(f.read())
        self.assertEqual(len(scripts), 2, "one step for Homebrew, one for Node.js")
        self.assertEqual(len([s for s in scripts if 'BREW="%s"\n' % brew in s]), 1, scripts)
        self.assertIn("brew install node", box.read_log("brew.log"))
        with open(os.path.join(box.home, ".tarnwick", "start-tarnwick.sh"), encoding="utf-8") as f:
            script = f.read()
        p1, p2 = self.prefixes
        self.assertIn('\nexport PATH="%s/bin:%s/sbin:%s/bin:%s/sbin:$PATH"\n' % (p1, p1, p2, p2),
                      script)
        self.assertNotIn("/opt/homebrew", script)


if __name__ == "__main__":
    unittest.main()
