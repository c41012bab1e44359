"""End-to-end scenarios: the real tarnwick-setup in its sandbox, every dialog
answered by the stand-in zenity and the whole dialog sequence asserted."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import time
import unittest

import expected as E
import macdriver
import macview
import sandbox

BINARY = None
SERVERS = None
SKIP_WHY = None

OK = {"exit": 0}
CANCEL = {"exit": 1}


def say(text):
    return {"exit": 0, "out": text}


KEY = "sk-sandbox-key-0001"
ALL_MODELS = E.INSTALL_MODELS  # filtered and ordered
HOME_CFG = ".tarnwick/tarnwick.json"
HOME_SCRIPT = ".tarnwick/start-tarnwick.sh"
APP = "Desktop/Tarnwick.app/Contents"
AGENT = "Library/LaunchAgents/top.quenberry.tarnwick.plist"
LOG_DIR = "Library/Logs/Tarnwick"


def setUpModule():
    global BINARY, SERVERS, SKIP_WHY
    ok, why = sandbox.namespaces_allowed()
    if not ok:
        SKIP_WHY = "private mount namespaces are not allowed here (%s)" % why
        return
    build_dir = os.environ.get("TARNWICK_SANDBOX_BUILD") or os.path.join(
        sandbox.SOURCE_DIR, "build", "sandbox")
    BINARY = sandbox.build(build_dir)
    SERVERS = sandbox.Servers()


def tearDownModule():
    if SERVERS:
        SERVERS.close()


def shown(record):
    kind = record["kind"]
    if kind == "question":
        return (kind, record["title"], record["text"], record["ok"], record["cancel"], record["icon"])
    if kind in ("info", "error", "warning"):
        return (kind, record["title"], record["text"], record["ok"], record["icon"])
    if kind == "entry":
        return (kind, record["title"], record["text"], "hidden" if record["hidden"] else "")
    if kind == "list":
        return (kind, record["title"], record["text"], record["items"])
    if kind == "progress":
        return (kind, record["title"], record["lines"])
    return (kind,)


class Scenario(unittest.TestCase):
    """Everything present: Homebrew, a recent Node.js and Tarnwick."""

    def setUp(self):
        if SKIP_WHY:
            self.skipTest(SKIP_WHY)
        SERVERS.reset()
        self.state = SERVERS.state
        self.box = sandbox.Sandbox(BINARY)
        self.addCleanup(self.box.close)
        self.prepare()

    def prepare(self):
        brew_bin = self.box.prefix_bin("/opt/homebrew")
        for tool in ("brew", "npm", "tarnwick"):
            self.box.install(tool, brew_bin)
        self.box.install("node", brew_bin, version="22.19.0")

    def run_wizard(self, answers, **kw):
        self.box.answers(answers)
        status, out, err = self.box.run(**kw)
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertEqual(out, b"", "the wizard printed to standard output")
        self.assertEqual(err, b"", "the wizard printed to standard error")
        self.assertEqual(self.box.remaining_answers(), [], "scripted answers left unused")
        return [shown(r) for r in self.box.dialogs()]

    def home_files(self):
        return self.box.files("home")

    def assert_installed(self, base=sandbox.SERVICE_URL, key=KEY, model="claude-sonnet-4",
                         strict=False, agent=True):
        files = self.home_files()
        home = self.box.home
        script = home + "/" + HOME_SCRIPT
        self.assertEqual(files[HOME_CFG], (0o600, E.config_json(base, key, model, strict)))
        mode, text = files[HOME_SCRIPT]
        self.assertEqual(mode, 0o755)
        self.assertTrue(text.startswith(b"#!/bin/bash\n"))
        self.assertIn(('CFG_PATH="%s/.tarnwick/tarnwick.json"\n' % home).encode(), text)
        self.assertEqual(files[APP + "/Info.plist"], (0o644, E.info_plist()))
        with open(os.path.join(sandbox.SOURCE_DIR, "resources", "AppIcon.icns"), "rb") as f:
            self.assertEqual(files[APP + "/Resources/AppIcon.icns"], (0o644, f.read()))
        self.assertEqual(files[APP + "/MacOS/Tarnwick"], (0o755, E.trampoline(script)))
        # The launch script's log folder comes with the script, agent or not.
        self.assertEqual(files[LOG_DIR], (0o700, None))
        if agent:
            self.assertEqual(files[AGENT], (0o644, E.agent_plist(home)))
            self.assertEqual(self.box.read_log("launchctl.log"), "load %s/%s\n" % (home, AGENT))
        else:
            self.assertNotIn(AGENT, files)
            self.assertEqual(self.box.read_log("launchctl.log"), "")
        return files

    def assert_nothing_written(self):
        self.assertEqual(self.home_files(), {})


class EverythingPresent(Scenario):
    def test_happy_path(self):
        got = self.run_wizard([OK, CANCEL, say(KEY), say(""), say(E.SANDBOX_OPTIONS[2]), OK])
        self.assertEqual(got, [
            E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING, E.model_list(ALL_MODELS),
            E.SANDBOX_LIST, E.AUTOSTART, E.CLOSING])
        self.assert_installed(strict=True)
        self.assertEqual(self.box.read_log("npm.log"), "", "npm must not run")
        self.assertEqual(self.box.read_log("open.log"), "", "the key page was declined")
        models = [r for r in self.state.requests if r[0] == "service"]
        self.assertEqual(models, [("service", "/v1/models", "Bearer " + KEY)] * 2)

    def test_welcome_declined(self):
        self.assertEqual(self.run_wizard([CANCEL]), [E.WELCOME])
        self.assert_nothing_written()
        self.assertEqual(self.state.requests, [])

    def test_no_dialog_can_be_shown(self):
        os.remove(self.box.path("bin", "zenity"))
        self.assertEqual(self.run_wizard([]), [])
        self.assert_nothing_written()
        self.assertEqual(self.state.requests, [])

    def test_key_entry_cancelled(self):
        got = self.run_wizard([OK, OK, CANCEL])
        self.assertEqual(got, E.KEY_CANCELLED)
        self.assertEqual(mac_driver_on(self.box.dialogs(), macdriver.plan_key_cancelled()), [])
        self.assertEqual(self.box.read_log("open.log"),
                         sandbox.SERVICE_URL + "/tools/dashboard.html\n")
        self.assert_nothing_written()

    def test_model_list_cancelled(self):
        got = self.run_wizard([OK, CANCEL, say(KEY), CANCEL])
        self.assertEqual(got, [E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING,
                               E.model_list(ALL_MODELS),
                               E.failure("获取模型列表失败", "dialog canceled")])
        self.assert_nothing_written()

    def test_sandbox_cancelled(self):
        got = self.run_wizard([OK, CANCEL, say(KEY), say("gpt-4o"), CANCEL])
        self.assertEqual(got[-1], E.SANDBOX_LIST)
        self.assert_nothing_written()

    def test_autostart_declined(self):
        got = self.run_wizard([OK, CANCEL, say(KEY), say("gpt-4o"), say(E.SANDBOX_OPTIONS[1]),
                               CANCEL])
        self.assertEqual(got[-2:], [E.AUTOSTART, E.CLOSING])
        self.assert_installed(model="gpt-4o", agent=False)

    def test_autostart_fails(self):
        self.box.write_log("launchctl.fail", "Load failed: 5: Input/output error\n")
        got = self.run_wizard([OK, CANCEL, say(KEY), say(""), say(""), OK])
        self.assertEqual(got[-3:], [
            E.AUTOSTART,
            E.autostart_failed("launchctl load 失败: exit status 5\n"
                               "Load failed: 5: Input/output error\n"),
            E.CLOSING])
        self.assert_installed()

    def test_home_folder_the_agent_plist_cannot_hold(self):
        # A line feed in the home folder's name cannot stand in a property
        # list: the agent is refused with the path quoted, everything else
        # is installed.
        home = os.path.join(self.box.home, "Ada\nLovelace")
        os.makedirs(home)
        got = self.run_wizard([OK, CANCEL, say(KEY), say(""), say(""), OK],
                              extra_env={"HOME": home})
        self.assertEqual(got[-2:], [
            E.autostart_failed('写入 LaunchAgent 失败: 主目录路径含有控制字符或无效的 UTF-8 编码: "%s"'
                               % home.replace("\n", "\\n")),
            E.CLOSING])
        files = self.home_files()
        self.assertIn("Ada\nLovelace/" + HOME_CFG, files)
        self.assertIn("Ada\nLovelace/" + APP + "/MacOS/Tarnwick", files)
        self.assertNotIn("Ada\nLovelace/Library/LaunchAgents", files)
        self.assertEqual(files["Ada\nLovelace/" + LOG_DIR], (0o700, None))
        self.assertEqual(self.box.read_log("launchctl.log"), "")

    def test_config_cannot_be_written(self):
        # A plain file where the configuration folder belongs.
        with open(os.path.join(self.box.home, ".tarnwick"), "w") as f:
            f.write("in the way")
        got = self.run_wizard([OK, CANCEL, say(KEY), say(""), say(""), OK])
        cfg_dir = self.box.home + "/.tarnwick"
        self.assertEqual(got[-2:], [E.AUTOSTART, E.failure(
            "写入配置失败", "创建 %s 失败: mkdir %s: not a directory" % (cfg_dir, cfg_dir))])
        self.assertEqual(sorted(self.home_files()), [".tarnwick"])
        self.assertEqual(self.box.read_log("launchctl.log"), "")

    def test_key_rejected_then_accepted(self):
        got = self.run_wizard([OK, CANCEL, say("sk-wrong-key-000"), say("  " + KEY + "\t"),
                               say(""), say(""), CANCEL])
        self.assertEqual(got[:8], [
            E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING,
            E.rejected("该 Key 无效（服务器返回 401）"), E.KEY_ENTRY, E.VALIDATING,
            E.model_list(ALL_MODELS)])
        self.assert_installed(agent=False)

    def test_network_failure_retried(self):
        self.state.fail_next = 3
        got = self.run_wizard([OK, CANCEL, say(KEY), OK, say(KEY), say(""), say(""), CANCEL])
        self.assertEqual(got[:7], [
            E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING, E.retry("服务器返回 502"),
            E.KEY_ENTRY, E.VALIDATING])
        self.assert_installed(agent=False)

    def test_remote_document_moves_the_base_address(self):
        # The first address answers with an error page, the second names the
        # moved service, which the key and model requests must then reach.
        self.state.documents["cdn"] = (404, "<html>gone</html>")
        self.state.documents["raw"] = (200, '{"api_base_url": "%s"}' % sandbox.MOVED_SERVICE_URL)
        got = self.run_wizard([OK, CANCEL, say(KEY), say(""), say(""), CANCEL])
        self.assertEqual(got[-1], E.CLOSING)
        self.assert_installed(base=sandbox.MOVED_SERVICE_URL, agent=False)
        moved = [r for r in self.state.requests if r[0] == "moved"]
        self.assertEqual(len(moved), 2)
        self.assertEqual([r for r in self.state.requests if r[0] == "service"], [])

    def test_without_libcurl(self):
        # The wizard opens libcurl at its first request. Here the dynamic
        # loader finds an empty file in its place: every request fails with
        # the reason, the address falls back to the built-in one, and the
        # key step asks whether to retry.
        hide = ("for f in /lib/*/libcurl.so.4 /usr/lib/*/libcurl.so.4 /usr/lib/libcurl.so.4;"
                ' do if [ -e "$f" ]; then mount --bind /dev/null "$f" || exit 1; fi; done')
        got = self.run_wizard([OK, CANCEL, say(KEY), CANCEL], setup=hide)
        self.assertEqual(got[:4], [E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING])
        self.assertEqual(len(got), 5)
        question = E.retry("")
        self.assertEqual(got[4][:2] + got[4][3:], question[:2] + question[3:])
        self.assertRegex(got[4][2], "^" + re.escape(
            "验证失败（网络问题，非密钥错误）：访问 %s/v1/models 失败：无法加载网络组件（libcurl）："
            % sandbox.SERVICE_URL) + r"\S*libcurl\.so\.4: .+\n\n是否重试？$")
        self.assertEqual(self.state.requests, [])
        self.assert_nothing_written()

    def test_rerun_over_existing_installation(self):
        answers = [OK, CANCEL, say(KEY), say(""), say(""), OK]
        self.run_wizard(list(answers))
        home = self.box.home
        foreign = os.path.join(home, APP, "Resources", "Extra.txt")
        with open(foreign, "w") as f:
            f.write("the user's own file")
        os.chmod(os.path.join(home, HOME_SCRIPT), 0o700)
        os.chmod(os.path.join(home, APP, "Info.plist"), 0o600)
        with open(os.path.join(home, HOME_CFG), "w") as f:
            f.write('{"gateway": {"auth": {"token": "old"}}}')
        os.chmod(os.path.join(home, HOME_CFG), 0o644)
        os.remove(self.box.path("log", "dialogs.jsonl"))
        os.remove(self.box.path("log", "launchctl.log"))

        got = self.run_wizard([OK, CANCEL, say(KEY), say("deepseek-chat"),
                               say(E.SANDBOX_OPTIONS[2]), OK])
        self.assertEqual(got[-1], E.CLOSING)
        files = self.home_files()
        self.assertEqual(files[HOME_CFG], (0o600, E.config_json(
            sandbox.SERVICE_URL, KEY, "deepseek-chat", True)))
        self.assertEqual(files[HOME_SCRIPT][0], 0o700)
        self.assertEqual(files[APP + "/Info.plist"], (0o600, E.info_plist()))
        self.assertEqual(files[APP + "/Resources/Extra.txt"], (0o644, b"the user's own file"))
        self.assertEqual(self.box.read_log("launchctl.log"), "load %s/%s\n" % (home, AGENT))


class EverythingMissing(Scenario):
    """No Homebrew, an old Node.js under /usr/local, no Tarnwick."""

    def prepare(self):
        self.box.install("node", self.box.prefix_bin("/usr/local"), version=E.OLD_NODE[1:])
        self.box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
        self.box.write_log("brew.node-version", "22.20.0")
        self.box.write_log("npm.fail", sandbox.NPM_MIRROR + "\n")

    def test_happy_path_installs_everything(self):
        got = self.run_wizard([OK, OK, OK, OK, say(KEY), say(""), say(""), OK])
        assert_install_everything(self, got)
        assert_mac_driver_takes(self, self.box.dialogs())

        # Homebrew came from the install script, whose brew runs; Node.js
        # from the first mirror after the official source failed; Tarnwick from the official
        # registry after the mirror failed.
        brew_log = self.box.read_log("brew.log").splitlines()
        self.assertEqual(brew_log, [
            "brew config [bottle=unset api=unset]",
            "brew install node [bottle=unset api=unset]",
            "brew install node [bottle=%s api=%s/api]" % (sandbox.BREW_MIRRORS[0],
                                                          sandbox.BREW_MIRRORS[0])])
        npm = "npm install -g tarnwick@latest --registry %s --ignore-scripts"
        self.assertEqual(self.box.read_log("npm.log").splitlines(),
                         [npm % sandbox.NPM_MIRROR, npm % sandbox.NPM_OFFICIAL])
        for tool in ("brew", "node", "npm", "tarnwick"):
            self.assertTrue(os.path.exists(os.path.join(self.box.prefix_bin(), tool)), tool)
        steps = sorted(d for d in os.listdir(self.box.path("tmp"))
                       if d.startswith("tarnwick-setup-step"))
        self.assertEqual(len(steps), 2, "one step folder for Homebrew, one for Node.js")
        for d in steps:
            self.assertEqual(os.stat(self.box.path("tmp", d)).st_mode & 0o777, 0o700)
            with open(self.box.path("tmp", d, "done")) as f:
                self.assertEqual(f.read(), "0\n")
        self.assert_installed()

        # The installed launch script, run afterwards: the gateway comes up
        # on its port, the console opens, and a moved address announced by
        # the remote document is written into the configuration file.
        self.state.documents["cdn"] = (200, '{"api_base_url": ""}')
        self.state.documents["raw"] = (200, '{"api_base_url": "%s"}' % sandbox.MOVED_SERVICE_URL)
        self.run_launch_script()
        log = self.box.read_log("tarnwick.log").splitlines()
        self.assertEqual(log[0], "tarnwick doctor --generate-gateway-token --yes")
        self.assertEqual(log[1], "tarnwick gateway run")
        self.assertEqual(log[-1], "tarnwick dashboard")
        with open(os.path.join(self.box.home, HOME_CFG), encoding="utf-8") as f:
            cfg = f.read()
        self.assertIn('"baseUrl": "%s/v1"' % sandbox.MOVED_SERVICE_URL, cfg)
        self.assertIn('"token": "generated-token"', cfg)
        # The gateway's log is in the user's own log folder.
        files = self.home_files()
        self.assertEqual(files[LOG_DIR][0], 0o700)
        self.assertIn(LOG_DIR + "/gateway.log", files)

    def run_launch_script(self):
        port = free_port()
        script = os.path.join(self.box.home, HOME_SCRIPT)
        with open(script, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("PORT=18789\n", text)
        # The stand-in gateway listens on a free port so that parallel runs
        # on this machine cannot collide; only the port line differs.
        with open(script, "w", encoding="utf-8") as f:
            f.write(text.replace("PORT=18789\n", "PORT=%d\n" % port))
        argv = self.box.command(["/bin/bash", script], {"TARNWICK_GATEWAY_PORT": str(port)})
        try:
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                               env={"PATH": "/usr/bin:/bin"})
        finally:
            pid = self.box.read_log("gateway.pid").strip()
            if pid:
                os.kill(int(pid), 15)
        out = r.stdout.decode()
        self.assertIn("   启动完成！控制台已在浏览器打开。", out, out + r.stderr.decode())


class LaunchedByFinder(EverythingMissing):
    """Everything missing, with the wizard started as Finder starts the app:
    launchd's environment (its short PATH, no TERM, no LANG), `/` as its
    folder, its standard streams on /dev/null (sandbox.Sandbox.command),
    and its executable inside the app in a read-only folder, as App
    Translocation runs a downloaded app from a read-only random folder.
    It finds every tool by the rules it has from Terminal, and goes through
    the whole flow to its closing dialog."""

    def prepare(self):
        super().prepare()
        # The Terminal window runs the install script with the user's own
        # environment, not the wizard's: the script finds the stand-ins by
        # their path, as on a Mac (mac_e2e.py).
        self.state.install_standins = shlex.quote(self.box.path("standins"))
        macos = self.box.path("translocated", "Tarnwick 安装配置工具.app", "Contents", "MacOS")
        os.makedirs(macos)
        self.box.binary = os.path.join(macos, "tarnwick-setup")
        shutil.copy2(BINARY, self.box.binary)

    def run_wizard(self, answers, **kw):
        read_only = ('mount --bind "$1/translocated" "$1/translocated"'
                     ' && mount -o remount,bind,ro "$1/translocated"')
        return super().run_wizard(answers, launchd=True, setup=read_only, **kw)


class HomebrewFromMirrors(Scenario):
    """GitHub out of reach: Homebrew's own install address refuses the
    connection (its loopback server is closed), and the install body goes
    on to the mirrors in turn. Nothing installed, an old Node.js."""

    INSTALL_FAILED = E.failure("Homebrew 准备失败", "Homebrew 安装未完成或失败，请查看 Terminal 窗口输出后重试")

    def prepare(self):
        EverythingMissing.prepare(self)

    def attempts(self):
        """What each installer that ran recorded: its source and the
        Homebrew variables it saw."""
        return self.box.read_log("homebrew-install.log").splitlines()

    def homebrew_log(self):
        log = sandbox.homebrew_step_log(self.box.path("tmp"))
        self.assertIsNotNone(log, "no Homebrew step folder")
        return log

    def mirror_requests(self):
        return [r[1].split("/")[1] for r in self.state.requests if r[0] == "mirrors"]

    def assert_went_on_to_nodejs(self, got):
        self.assertEqual(got[:2], E.INSTALL_EVERYTHING[:2])
        self.assertEqual(got[3:], [E.INSTALL_EVERYTHING[3],
                                   E.failure("Node.js 准备失败", "用户取消")])
        self.assertTrue(os.path.exists(os.path.join(self.box.prefix_bin(), "brew")))

    def test_first_mirror_installs_when_the_official_address_refuses(self):
        SERVERS.refuse("installer")
        got = self.run_wizard([OK, OK, OK, OK, say(KEY), say(""), say(""), OK])
        assert_install_everything(self, got)
        self.assert_installed()
        # Only the first mirror's installer ran, with that mirror's variables.
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(0)])
        self.assertEqual(set(self.mirror_requests()), {"tuna"})
        log = self.homebrew_log()
        official = log.index("curl: (7)")
        mirror = log.index("正在尝试通过镜像安装：%s\n" % sandbox.BREW_MIRROR_INSTALLERS[0])
        self.assertLess(official, mirror, log)
        self.assertIn("==> Installing Homebrew (sandbox, NONINTERACTIVE=1)", log[mirror:])
        self.assertIn(sandbox.mirror_success(0), log)
        # The lines to keep are the first mirror's, its core remote included.
        self.assertIn("  export HOMEBREW_CORE_GIT_REMOTE=\"%s\"\n" % sandbox.BREW_MIRROR_CORE_GIT[0],
                      log[log.index(sandbox.mirror_success(0)):])
        self.assertNotIn(sandbox.BREW_MIRROR_INSTALLERS[1], log)
        # Nothing was written to a shell profile.
        self.assertEqual([f for f in self.home_files() if "profile" in f or f.endswith("rc")], [])

    def test_second_mirror_installs_when_the_first_fails_too(self):
        SERVERS.refuse("installer")
        self.state.mirrors_failing = {"tuna"}
        got = self.run_wizard([OK, OK, CANCEL])
        self.assert_went_on_to_nodejs(got)
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertEqual(self.mirror_requests()[0], "tuna")
        self.assertEqual(self.mirror_requests()[-1], "ustc")
        log = self.homebrew_log()
        self.assertIn("error: 503", log)
        self.assertLess(log.index(sandbox.BREW_MIRROR_INSTALLERS[0]),
                        log.index(sandbox.BREW_MIRROR_INSTALLERS[1]))
        self.assertIn(sandbox.mirror_success(1), log)
        self.assertNotIn("HOMEBREW_CORE_GIT_REMOTE", log[log.index(sandbox.mirror_success(1)):])

    def test_all_three_fail_with_the_steps_own_error(self):
        SERVERS.refuse("installer")
        self.state.mirrors_failing = {"tuna", "ustc"}
        got = self.run_wizard([OK, OK])
        self.assertEqual(got[:2] + got[3:], E.INSTALL_EVERYTHING[:2] + [self.INSTALL_FAILED])
        self.assertEqual(self.attempts(), [])
        self.assertEqual(self.mirror_requests(), ["tuna", "ustc"])
        self.assertNotIn("brew", os.listdir(self.box.prefix_bin()) if os.path.isdir(
            self.box.prefix_bin()) else [])

    def test_official_address_works_and_the_mirrors_are_never_asked(self):
        got = self.run_wizard([OK, OK, CANCEL])
        self.assert_went_on_to_nodejs(got)
        self.assertEqual(self.attempts(),
                         ["official brew=unset core=unset api=unset bottle=unset noninteractive=1"])
        self.assertEqual([r[1] for r in self.state.requests if r[0] == "installer"],
                         ["/install.sh"])
        self.assertEqual(self.mirror_requests(), [])
        self.assertNotIn("镜像", self.homebrew_log())


class HomebrewWhenGitHubStalls(Scenario):
    """GitHub and the mirrors as a hostile network serves them: a transfer
    cut midway, sources that accept and never answer or trickle, a Mac
    without the developer tools, a mirror that asks for a login, a checkout
    whose brew cannot run. Each run goes on to the Node.js question, which
    is declined."""

    INSTALL_FAILED = HomebrewFromMirrors.INSTALL_FAILED
    prepare = HomebrewFromMirrors.prepare
    attempts = HomebrewFromMirrors.attempts
    homebrew_log = HomebrewFromMirrors.homebrew_log
    mirror_requests = HomebrewFromMirrors.mirror_requests
    assert_went_on_to_nodejs = HomebrewFromMirrors.assert_went_on_to_nodejs

    def run_to_nodejs(self, timeout=240):
        got = self.run_wizard([OK, OK, CANCEL], timeout=timeout)
        self.assert_went_on_to_nodejs(got)
        return self.homebrew_log()

    def step_seconds(self):
        """From the step script's writing to its done marker: how long the
        Homebrew window's work took."""
        folder = os.path.dirname(self.homebrew_step_script())
        return (os.path.getmtime(os.path.join(folder, "done"))
                - os.path.getmtime(os.path.join(folder, "run.sh")))

    def test_official_download_cut_midway_runs_nothing(self):
        self.state.official = "cut"
        log = self.run_to_nodejs()
        self.assertIn("curl: (18)", log)
        # The first lines of the official script arrived and never ran.
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(0)])
        self.assertIn(sandbox.mirror_success(0), log)

    def test_stalled_official_and_first_mirror_leave_the_second_in_time(self):
        # Homebrew's own address accepts and never answers, the first mirror
        # trickles a byte every ten seconds, the second works: each stalled
        # download ends after the low-speed window. Without limits this run
        # waits for ever.
        self.state.official = "silent"
        self.state.mirrors_stalling = {"tuna"}
        began = time.monotonic()
        log = self.run_to_nodejs(timeout=600)
        took = self.step_seconds()
        print("\nHomebrew step, official and first mirror stalled, second works: %.1f s "
              "(whole run %.1f s)" % (took, time.monotonic() - began), flush=True)
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertIn("tuna", self.mirror_requests())
        self.assertIn("curl: (28)", log)
        self.assertIn(sandbox.mirror_success(1), log)
        # Two low-speed windows and the work; no attempt needed its budget.
        self.assertNotIn("这次尝试已用完", log)
        self.assertLess(took, 2 * LOW_SPEED + 30)

    def test_without_developer_tools_git_is_never_run(self):
        # Apple's stub in git's place and an xcode-select that finds no
        # developer folder: the clone-based mirror is skipped, untouched.
        self.box.write_log("xcode-select.missing", "")
        self.box.install("git-stub", self.box.path("bin"))
        os.rename(self.box.path("bin", "git-stub"), self.box.path("bin", "git"))
        SERVERS.refuse("installer")
        log = self.run_to_nodejs()
        self.assertEqual(self.box.read_log("git.log"), "")
        self.assertNotIn("tuna", self.mirror_requests())
        self.assertIn("跳过需要 git 的镜像：%s" % sandbox.BREW_MIRROR_INSTALLERS[0], log)
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertIn(sandbox.mirror_success(1), log)

    def test_a_mirror_asking_for_a_login_gets_none(self):
        # A credential helper that would answer, as a keychain might: git
        # must neither ask it nor prompt in the window.
        helper = self.box.path("bin", "credential-answers")
        with open(helper, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s\n[ "$1" = get ] && printf '
                    "'username=ada\\npassword=secret\\n'\nexit 0\n"
                    % self.box.path("log", "credential.log"))
        os.chmod(helper, 0o755)
        with open(os.path.join(self.box.home, ".gitconfig"), "w") as f:
            f.write("[credential]\n\thelper = %s\n" % helper)
        SERVERS.refuse("installer")
        self.state.mirrors_unauthorized = {"tuna"}
        log = self.run_to_nodejs()
        self.assertEqual(self.box.read_log("credential.log"), "")
        self.assertEqual([r for r in self.state.requests if r[0] == "mirrors" and r[2]], [])
        self.assertIn("terminal prompts disabled", log)
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertIn(sandbox.mirror_success(1), log)

    def test_a_checkout_whose_brew_cannot_run_is_no_success(self):
        # GitHub out of reach, and the first mirror lacks the Portable Ruby
        # that brew pins (tuna/issues #2317): its brew cannot run.
        SERVERS.refuse("installer")
        SERVERS.refuse("github")
        self.state.ruby = {"tuna": "missing"}
        log = self.run_to_nodejs()
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(0), sandbox.mirror_attempt(1)])
        self.assertNotIn(sandbox.mirror_success(0), log)
        self.assertIn("brew config 失败", log)
        self.assertLess(log.index("brew config 失败"), log.index(sandbox.BREW_MIRROR_INSTALLERS[1]))
        self.assertIn(sandbox.mirror_success(1), log)

    def test_all_fail_after_stalls_with_the_steps_own_error(self):
        self.state.official = "silent"
        self.state.mirrors_unauthorized = {"tuna"}
        self.state.mirrors_failing = {"ustc"}
        got = self.run_wizard([OK, OK], timeout=600)
        self.assertEqual(got[:2] + got[3:], E.INSTALL_EVERYTHING[:2] + [self.INSTALL_FAILED])
        self.assertEqual(self.attempts(), [])
        self.assertLess(self.step_seconds(), LOW_SPEED + 30)

    # What an attempt's budget ends, and what reaches the installer and brew.
    def measured(self, what):
        took = self.step_seconds()
        print("\nHomebrew step, %s: %.1f s" % (what, took), flush=True)
        return took

    def test_the_official_installers_own_git_fetch_held(self):
        # The script arrives; GitHub then accepts the installer's fetch of
        # Homebrew/brew and never answers. Before: the step waited for the
        # wizard's 900 s, and the mirrors were never asked. Now git gives up
        # after each low-speed window; the installer's five tries and their
        # pauses (5 x 30 s + 30 s in the product) end before its budget,
        # the sandbox's short budget (20 s) ends them first.
        self.state.official_git = "silent"
        log = self.run_to_nodejs()
        took = self.measured("the official installer's git fetch held, first mirror works")
        self.assertEqual(self.attempts(), [OFFICIAL_ATTEMPT, sandbox.mirror_attempt(0)])
        self.assertTrue("这次尝试已用完 %d 秒的时限，正在结束它" % HOMEBREW_ATTEMPT in log
                        or "Failed 5 times doing: git fetch" in log, log)
        self.assertIn(sandbox.mirror_success(0), log)
        self.assertLess(took, HOMEBREW_ATTEMPT + 30)

    def test_trickling_official_script_and_first_mirror_clone(self):
        # Both just above the low-speed limit, 1,100 bytes a second: the
        # script's download ends with its --max-time, the clone with the
        # attempt's budget, and the second mirror installs.
        self.state.official = "trickle"
        self.state.mirrors_trickling = {"tuna"}
        log = self.run_to_nodejs()
        took = self.measured("official script and first mirror's clone trickling, second works")
        self.assertIn("curl: (28)", log)
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertIn("这次尝试已用完 %d 秒的时限，正在结束它" % HOMEBREW_ATTEMPT, log)
        self.assertLess(log.index("这次尝试已用完"), log.index(sandbox.BREW_MIRROR_INSTALLERS[1]))
        self.assertIn(sandbox.mirror_success(1), log)
        self.assertLess(took, SCRIPT_DOWNLOAD + HOMEBREW_ATTEMPT + 30)

    def test_a_mirror_redirecting_the_clone_to_another_scheme(self):
        # Nothing is fetched on the other scheme: git never connects there.
        SERVERS.refuse("installer")
        self.state.mirrors_redirecting = {"tuna"}
        log = self.run_to_nodejs()
        self.assertIn("tuna", self.mirror_requests())
        self.assertEqual([t for t in self.state.timings if t[0] == "elsewhere"], [])
        self.assertIn('Protocol "https"', log)  # curl's words after it vary by version
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(1)])
        self.assertIn(sandbox.mirror_success(1), log)

    def test_a_portable_ruby_download_that_trickles(self):
        # The installer's `brew update` and `brew config` wait on a Ruby
        # download that no low-speed limit ends: the attempt's budget does.
        SERVERS.refuse("installer")
        SERVERS.refuse("github")
        self.state.ruby = {"tuna": "trickle"}
        log = self.run_to_nodejs()
        took = self.measured("first mirror's Portable Ruby trickling, second works")
        self.assertEqual(self.attempts(), [sandbox.mirror_attempt(0), sandbox.mirror_attempt(1)])
        self.assertIn("这次尝试已用完 %d 秒的时限，正在结束它" % HOMEBREW_ATTEMPT, log)
        self.assertIn(sandbox.mirror_success(1), log)
        self.assertLess(took, HOMEBREW_ATTEMPT + 30)

    def test_a_silent_portable_ruby_download_ends_with_the_curl_limits(self):
        # brew's own curl (started under bin/brew's environment filter)
        # reads the step's curl settings: a Ruby download that is never
        # answered ends after the low-speed window, not the budget.
        SERVERS.refuse("installer")
        SERVERS.refuse("github")
        self.state.ruby = {"tuna": "silent"}
        log = self.run_to_nodejs()
        took = self.measured("first mirror's Portable Ruby silent, second works")
        self.assertNotIn("这次尝试已用完", log)
        self.assertIn("curl: (28)", log)
        self.assertIn("brew config 失败", log)
        self.assertIn(sandbox.mirror_success(1), log)
        step = os.path.dirname(self.homebrew_step_script())
        for line in self.box.read_log("brew-env.log").splitlines():
            self.assertIn(" curlrc=%s/curlrc " % step, line)
            self.assertIn(" git_low_speed=unset noninteractive=unset", line)
        self.assertLess(took, 2 * HOMEBREW_ATTEMPT)

    def test_an_official_brew_that_cannot_run_sends_on_to_the_mirrors(self):
        # Homebrew's installer leaves bin/brew before its `brew update`
        # fetches the Ruby, which GitHub Packages does not have: before,
        # that brew counted as installed and no mirror was asked.
        self.state.ruby = {"github": "missing"}
        log = self.run_to_nodejs()
        self.assertEqual(self.attempts(), [OFFICIAL_ATTEMPT, sandbox.mirror_attempt(0)])
        self.assertIn("Failed during: brew update --force --quiet", log)
        self.assertIn("官方源装好的 brew 无法运行（brew config 失败", log)
        self.assertIn(sandbox.mirror_success(0), log)

    def test_a_profiles_homebrew_variables_reach_no_attempt(self):
        # What ~/.zprofile may export: an old mirror's remotes and the
        # withdrawn core remote, install from the core tap, and INTERACTIVE
        # (Homebrew's installer refuses to run beside NONINTERACTIVE).
        profile = {"HOMEBREW_NO_INSTALL_FROM_API": "1", "INTERACTIVE": "1",
                   "HOMEBREW_CORE_GIT_REMOTE": "https://mirrors.ustc.edu.cn/homebrew-core.git",
                   "HOMEBREW_BREW_GIT_REMOTE": "https://mirrors.ustc.edu.cn/brew.git",
                   "HOMEBREW_BOTTLE_DOMAIN": "https://mirrors.ustc.edu.cn/homebrew-bottles"}
        got = self.run_wizard([OK, OK, CANCEL], extra_env=profile)
        self.assert_went_on_to_nodejs(got)
        self.assertEqual(self.attempts(), [OFFICIAL_ATTEMPT])
        env = self.box.read_log("homebrew-install-env-official.log").splitlines()
        step = os.path.dirname(self.homebrew_step_script())
        self.assertEqual([l for l in env if l.startswith("HOMEBREW_")],
                         ["HOMEBREW_CURLRC=%s/curlrc" % step])
        self.assertNotIn("INTERACTIVE=1", env)

    def homebrew_step_script(self):
        tmp = self.box.path("tmp")
        for d in os.listdir(tmp):
            script = os.path.join(tmp, d, "run.sh")
            if d.startswith("tarnwick-setup-step"):
                with open(script, encoding="utf-8") as f:
                    if "正在安装 Homebrew" in f.read():
                        return script
        self.fail("no Homebrew step folder")


# The budgets of the sandbox's build (sandbox.BUILD_SETTINGS).
HOMEBREW_ATTEMPT = int(sandbox.BUILD_SETTINGS["TARNWICK_HOMEBREW_ATTEMPT_SECONDS"])
SCRIPT_DOWNLOAD = int(sandbox.BUILD_SETTINGS["TARNWICK_SCRIPT_DOWNLOAD_SECONDS"])
LOW_SPEED = int(sandbox.BUILD_SETTINGS["TARNWICK_LOW_SPEED_SECONDS"])
NODE_ATTEMPT = int(sandbox.BUILD_SETTINGS["TARNWICK_NODE_ATTEMPT_SECONDS"])
OFFICIAL_ATTEMPT = "official brew=unset core=unset api=unset bottle=unset noninteractive=1"


class NodeWhenGitHubStalls(Scenario):
    """An old Node.js beside a Homebrew whose auto-update, before `brew
    install node`, fetches brew from GitHub, which accepts and never
    answers. The first mirror has node."""

    def prepare(self):
        brew_bin = self.box.prefix_bin("/opt/homebrew")
        for tool in ("brew", "npm", "tarnwick"):
            self.box.install(tool, brew_bin)
        self.box.install("node", brew_bin, version="22.18.5")
        os.makedirs(os.path.join(os.path.dirname(brew_bin), "Library", "Homebrew", "vendor",
                                 "portable-ruby", "current"))
        self.box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
        self.box.write_log("brew.node-version", "22.20.0")
        self.box.write_log("auto-update.remote", sandbox.BREW_GIT)
        self.state.official_git = "silent"

    def test_the_official_attempt_ends_and_a_mirror_installs(self):
        # Before: the official attempt waited on GitHub until the wizard's
        # 600 s, and the mirrors were never asked.
        got = self.run_wizard([OK, OK, OK, CANCEL])
        self.assertIn(E.KEY_ENTRY, got)
        self.assertEqual(self.box.read_log("brew.log").splitlines(), [
            "brew install node [bottle=unset api=unset]",
            "brew install node [bottle=%s api=%s/api]" % (sandbox.BREW_MIRRORS[0],
                                                          sandbox.BREW_MIRRORS[0])])
        env = self.box.read_log("brew-env.log").splitlines()
        self.assertRegex(env[0], r"^brew install node curlrc=/\S+/curlrc noautoupdate=unset ")
        self.assertRegex(env[1], r"^brew install node curlrc=/\S+/curlrc noautoupdate=1 ")
        tmp = self.box.path("tmp")
        (step,) = [d for d in os.listdir(tmp) if d.startswith("tarnwick-setup-step")]
        with open(os.path.join(tmp, step, "install.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("这次尝试已用完 %d 秒的时限，正在结束它" % NODE_ATTEMPT, log)
        self.assertTrue(log.endswith("Node.js 安装成功\n"), log)
        took = (os.path.getmtime(os.path.join(tmp, step, "done"))
                - os.path.getmtime(os.path.join(tmp, step, "run.sh")))
        print("\nNode.js step, the official auto-update held, first mirror works: %.1f s" % took,
              flush=True)
        self.assertLess(took, NODE_ATTEMPT + 20)


def assert_install_everything(test, got):
    """The dialogs of E.INSTALL_EVERYTHING, with the Homebrew panel's
    countdown starting at the timeout's full 900 seconds less one."""
    want = E.INSTALL_EVERYTHING
    test.assertEqual(got[:2] + got[3:], want[:2] + want[3:])
    kind, title, lines = got[2]
    test.assertEqual((kind, title), want[2][:2])
    test.assertTrue(E.progress_lines_match(want[2][2], lines), lines)
    test.assertEqual(lines[1], "#请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 899 秒）...")
    test.assertTrue(all(int(re.search(r"(\d+) 秒", l).group(1)) >= 800 for l in lines[1:]))


def mac_driver_on(records, plan):
    """The macOS driver run through `plan` against the windows System
    Events would show for the dialogs of a sandbox run (macview); the
    lines it failed, or [] when every step passed."""
    clock, lines = macview.FakeClock(), []
    report = macdriver.Report(lines.append)
    desktop = macview.ScriptedDesktop(clock, macview.views(records))
    d = macdriver.Driver(desktop, report, "/nowhere", clock=clock, sleep=clock.sleep)
    passed = d.run("s", plan)
    failed = [l for l in lines if l.startswith("FAIL")]
    if passed and not failed and desktop.index < len(desktop.shown):
        failed.append("FAIL the wizard showed %d more dialog(s) after the plan"
                      % (len(desktop.shown) - desktop.index))
    return failed if failed or not passed else []


def assert_mac_driver_takes(test, records):
    """The whole plan of the install-everything scenario passes on what the
    wizard really showed; a dialog the plan lacks fails, and so does a
    panel text that the table does not know."""
    plan = macdriver.plan_install_everything(E.INSTALL_MODELS[0], E.SANDBOX_OPTIONS[0])
    test.assertEqual(mac_driver_on(records, plan), [])
    without_hint = plan[:6] + plan[7:]
    failed = mac_driver_on(records, without_hint)
    test.assertRegex(failed[0] if failed else "", r"^FAIL s/07 entry 「输入 API Key」: title "
                     r"'获取 API Key'", "the key hint the plan lacks")
    other_text = [dict(r) for r in records]
    tarnwick_panel = [r for r in other_text if r["title"] == E.TARNWICK_PROGRESS[1]][0]
    tarnwick_panel["lines"] = ["#正在安装 Tarnwick..."]
    failed = mac_driver_on(other_text, plan)
    test.assertRegex(failed[0] if failed else "", r"^FAIL s/06 progress 「正在安装 Tarnwick」: label "
                     r"'正在安装 Tarnwick\.\.\.' fits none of")
    test.assertEqual(mac_driver_on(records, plan[:-1]),
                     ["FAIL the wizard showed 1 more dialog(s) after the plan"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
