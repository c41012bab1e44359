"""The configuration file when the disk refuses it: a full file system and a
read-only home folder, each over an existing configuration. The real
tarnwick-setup runs the whole happy path in its sandbox; the run must end in
the failure dialog of the configuration stage, the old file must be left
whole with its mode, and no partial or temporary file may remain. The
installed launch script, rewriting the configuration for a moved address on
a full file system, must leave it the same way."""

import json
import os
import re
import shlex
import socket
import subprocess
import unittest

import expected as E
import sandbox
import test_scenarios as S

OLD_CONFIG = b'{"gateway": {"auth": {"token": "kept-from-before"}}}'
ANSWERS = [S.OK, S.CANCEL, S.say(S.KEY), S.say(""), S.say(""), S.OK]
BEFORE_WRITE = [E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING, E.model_list(S.ALL_MODELS),
                E.SANDBOX_LIST, E.AUTOSTART]


def setUpModule():
    S.setUpModule()


def tearDownModule():
    S.tearDownModule()


class DiskFaults(S.Scenario):
    def setUp(self):
        super().setUp()
        self.cfg_dir = os.path.join(self.box.home, ".tarnwick")
        self.cfg = os.path.join(self.cfg_dir, "tarnwick.json")

    def put_old_config(self):
        os.makedirs(self.cfg_dir)
        with open(self.cfg, "wb") as f:
            f.write(OLD_CONFIG)
        os.chmod(self.cfg, 0o600)

    def assert_failed_writing(self, got, error_pattern):
        self.assertEqual(got[:-1], BEFORE_WRITE)
        kind, title, text, ok, icon = got[-1]
        self.assertEqual((kind, title, ok, icon), ("error", E.TITLE, "OK", "dialog-error"))
        prefix = "写入配置失败：\n\n"
        self.assertTrue(text.startswith(prefix), text)
        self.assertRegex(text[len(prefix):], "^" + error_pattern + "$")
        self.assertEqual(self.box.read_log("launchctl.log"), "")

    def test_full_disk_keeps_the_old_file(self):
        self.put_old_config()
        q = shlex.quote
        after_dir = self.box.path("log", "after")
        # A tiny file system over the configuration folder, holding the old
        # file and filled to the last block. It is seen only inside the
        # sandbox, so its contents are copied out when the wizard has ended.
        setup = ("cp -p {cfg} {log}/old.json && mount -t tmpfs -o size=64k tmpfs {dir}"
                 " && cp -p {log}/old.json {cfg}"
                 " && {{ dd if=/dev/zero of={dir}/filler bs=4096 2>/dev/null; true; }}").format(
                     cfg=q(self.cfg), dir=q(self.cfg_dir), log=q(self.box.log))
        after = ("mkdir {out} && for f in {dir}/*; do stat -c '%n %a' \"$f\" >> {out}/modes;"
                 " done && cp {cfg} {out}/tarnwick.json").format(
                     out=q(after_dir), dir=q(self.cfg_dir), cfg=q(self.cfg))
        got = self.run_wizard(ANSWERS, setup=setup, after=after)
        self.assert_failed_writing(
            got, re.escape("write %s.tmp-" % self.cfg) + r"\w{6}: no space left on device")
        with open(os.path.join(after_dir, "tarnwick.json"), "rb") as f:
            self.assertEqual(f.read(), OLD_CONFIG)
        with open(os.path.join(after_dir, "modes"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "%s/filler 644\n%s 600\n" % (self.cfg_dir, self.cfg))

    def test_read_only_home(self):
        cases = [
            ("without a configuration folder", False,
             re.escape("创建 {0} 失败: mkdir {0}: read-only file system".format(self.cfg_dir))),
            ("over an old configuration", True,
             re.escape("open %s.tmp-*: read-only file system" % self.cfg)),
        ]
        home = shlex.quote(self.box.home)
        # Root ignores permission bits, but not a read-only mount.
        setup = "mount --bind {0} {0} && mount -o remount,bind,ro {0}".format(home)
        for name, old, pattern in cases:
            with self.subTest(name):
                if old:
                    self.put_old_config()
                before = self.home_files()
                open(self.box.path("log", "dialogs.jsonl"), "w").close()
                got = self.run_wizard(ANSWERS, setup=setup)
                self.assert_failed_writing(got, pattern)
                self.assertEqual(self.home_files(), before)
                if old:
                    self.assertEqual(before[".tarnwick/tarnwick.json"], (0o600, OLD_CONFIG))


class LeftOpenAndLeftOver(S.Scenario):
    """Another account left the artefacts and their folders open to all, and
    killed runs left temporary files, one holding a key. A completed run
    closes what the user owns to group and other writing, the log folder's
    parents ~/Library and ~/Library/Logs among them, and removes the
    leftovers of each artefact, and only those; the home folder and the
    Desktop keep their modes."""

    FOLDERS = {".tarnwick": 0o755, "Library": 0o755, "Library/Logs": 0o755,
               "Library/LaunchAgents": 0o755, S.LOG_DIR: 0o700,
               "Desktop/Tarnwick.app": 0o755, S.APP: 0o755, S.APP + "/MacOS": 0o755,
               S.APP + "/Resources": 0o755}
    UNTOUCHED = ["", "Desktop"]
    # (mode before, mode after): a replaced file keeps its bits less group
    # and other write; the key file is 0600 whatever it was.
    FILES = {S.HOME_CFG: (0o666, 0o600), S.HOME_SCRIPT: (0o777, 0o755), S.AGENT: (0o666, 0o644),
             S.APP + "/Info.plist": (0o666, 0o644), S.APP + "/MacOS/Tarnwick": (0o777, 0o755),
             S.APP + "/Resources/AppIcon.icns": (0o666, 0o644)}
    STALE = ["%s.tmp-Qx81zK" % S.HOME_CFG, "%s.tmp-09afbe81c2d4" % S.HOME_CFG,
             "%s.tmp-Lm02Rt" % S.HOME_SCRIPT, "%s.tmp-Pp9aB1" % S.AGENT,
             "%s.tmp-Ww7yU3" % (S.APP + "/MacOS/Tarnwick")]
    KEPT = ["%s.tmp-old" % S.HOME_CFG, "%s.tmp-Qx81zK.bak" % S.HOME_CFG]

    def test_completed_run_closes_modes_and_removes_leftovers(self):
        home = self.box.home
        for folder in self.FOLDERS:
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        for folder in list(self.FOLDERS) + self.UNTOUCHED:
            os.chmod(os.path.join(home, folder), 0o777)
        for name, (before, _) in self.FILES.items():
            with open(os.path.join(home, name), "w") as f:
                f.write("appended by another account")
            os.chmod(os.path.join(home, name), before)
        for name in self.STALE + self.KEPT:
            with open(os.path.join(home, name), "w") as f:
                f.write('{"apiKey": "sk-left-by-a-killed-run"}')
            os.chmod(os.path.join(home, name), 0o600)

        got = self.run_wizard([S.OK, S.CANCEL, S.say(S.KEY), S.say(""), S.say(""), S.OK])
        self.assertEqual(got[-1], E.CLOSING)
        files = self.assert_installed()
        modes = {name: mode for name, (mode, _) in files.items()}
        for name, (_, after) in self.FILES.items():
            self.assertEqual(oct(modes[name]), oct(after), name)
        for folder, after in self.FOLDERS.items():
            self.assertEqual(oct(modes[folder]), oct(after), folder)
        for folder in self.UNTOUCHED:
            self.assertEqual(oct(os.stat(os.path.join(home, folder)).st_mode & 0o7777), "0o777",
                             "~/" + folder)
        self.assertEqual(sorted(n for n in files if ".tmp-" in n), sorted(self.KEPT))


class LaunchScriptOnAFullDisk(S.Scenario):
    def test_rewrite_keeps_the_old_configuration(self):
        self.run_wizard([S.OK, S.CANCEL, S.say(S.KEY), S.say(""), S.say(""), S.CANCEL])
        cfg_dir = os.path.join(self.box.home, ".tarnwick")
        cfg = os.path.join(cfg_dir, "tarnwick.json")
        script = os.path.join(cfg_dir, "start-tarnwick.sh")
        # A token, so that the stand-in doctor (which writes in place) stays
        # out of it.
        with open(cfg, encoding="utf-8") as f:
            doc = json.load(f)
        doc["gateway"]["auth"] = {"token": "kept-from-before"}
        with open(cfg, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2)
        with open(cfg, "rb") as f:
            old = f.read()
        # The gateway answers on a free port at once, so nothing is started.
        gateway = socket.socket()
        self.addCleanup(gateway.close)
        gateway.bind(("127.0.0.1", 0))
        gateway.listen(8)
        with open(script, encoding="utf-8") as f:
            text = f.read()
        with open(script, "w", encoding="utf-8") as f:
            f.write(text.replace("PORT=18789\n", "PORT=%d\n" % gateway.getsockname()[1]))
        # A moved address with a long path: the rewritten file needs more
        # room than the old one freed, as an in-place rewrite would find.
        moved = sandbox.MOVED_SERVICE_URL + "/" + "p" * 6000
        self.state.documents["cdn"] = (200, json.dumps({"api_base_url": moved}))

        q = shlex.quote
        after_dir = self.box.path("log", "after")
        # The configuration folder on a tiny file system filled to the last
        # block, seen only inside the sandbox.
        setup = ("mkdir {log}/before && cp -p {dir}/* {log}/before/"
                 " && mount -t tmpfs -o size=64k tmpfs {dir} && cp -p {log}/before/* {dir}/"
                 " && {{ dd if=/dev/zero of={dir}/filler bs=4096 2>/dev/null; true; }}").format(
                     dir=q(cfg_dir), log=q(self.box.log))
        after = ("mkdir {out} && for f in {dir}/*; do stat -c '%n %a' \"$f\" >> {out}/modes;"
                 " done && cp {cfg} {out}/tarnwick.json").format(
                     out=q(after_dir), dir=q(cfg_dir), cfg=q(cfg))
        argv = self.box.command(["/bin/bash", script], setup=setup, after=after)
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           env={"PATH": "/usr/bin:/bin"})
        out = r.stdout.decode()
        self.assertIn("   启动完成！控制台已在浏览器打开。", out, out + r.stderr.decode())
        self.assertEqual(self.box.read_log("tarnwick.log"), "tarnwick dashboard\n")
        with open(os.path.join(after_dir, "tarnwick.json"), "rb") as f:
            self.assertEqual(f.read(), old)
        with open(os.path.join(after_dir, "modes"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "%s/filler 644\n%s/start-tarnwick.sh 755\n%s 600\n"
                             % (cfg_dir, cfg_dir, cfg))


if __name__ == "__main__":
    unittest.main()
