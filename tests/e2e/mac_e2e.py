"""The whole wizard on a real Mac: built with every address on loopback and
its Homebrew prefixes in a throwaway sandbox folder, run with a throwaway
home folder, stand-in brew, node, npm and tarnwick (Homebrew's installer
served at its own address and on the two mirrors), and the real
osascript, Terminal, open and launchctl; every dialog answered through
System Events by macdriver. One line per check (ok or FAIL), then the
latency figures; exit status 1 when any check failed.

Terminal starts a script with the login user's own HOME and PATH, not the
wizard's environment, and launchd starts the login agent with its own. So
nothing that runs there may depend on the sandbox's environment: the
stand-ins carry the sandbox's paths written in (sandbox.Sandbox), the
served Homebrew install script names the sandbox's prefix, and the launch
script finds the stand-ins through its PATH line, which carries the
build's prefixes.

Usage: python3 mac_e2e.py ROOT BUILD_DIR ARTIFACT_DIR (run by scripts/mac-e2e).
"""

import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import time

import expected as E
import macdriver
import macsystem
import sandbox

KEY = "sk-sandbox-key-0001"  # the loopback service's dummy key
LABEL = "top.quenberry.tarnwick"
GATEWAY_PORT = 18789
MODEL = E.INSTALL_MODELS[0]
LEVEL = E.SANDBOX_OPTIONS[0]


def record_arch(executable, record):
    """Makes the bundle's executable note how it was started, then run on as
    the wizard wrote it: `uname -m` says arm64 in a native process and
    x86_64 under Rosetta, and sysctl.proc_translated is 1 in a translated
    process, 0 in a native one (Apple, "About the Rosetta translation
    environment": "Determine whether your app is running as a translated
    binary")."""
    with open(executable, encoding="utf-8") as f:
        shebang, rest = f.read().split("\n", 1)
    note = ('{ uname -m; sysctl -n sysctl.proc_translated 2>/dev/null || echo none; } > %s\n'
            % shlex.quote(record))
    with open(executable, "w", encoding="utf-8") as f:
        f.write(shebang + "\n" + note + rest)


def arch_verdict(recorded):
    """(ok, detail) for what record_arch wrote: a native run. On Apple
    silicon that is arm64, untranslated (x86_64 code there always runs
    translated, sysctl.proc_translated 1). On an Intel Mac it is x86_64,
    with no translation environment: the sysctl is unknown there ("sysctl:
    unknown oid 'sysctl.proc_translated'", electron/build-tools'
    src/utils/arm.ts), which record_arch notes as "none"."""
    lines = recorded.split()
    if len(lines) != 2:
        return False, "the bundle's executable recorded %r, not its architecture" % recorded
    machine, translated = lines
    detail = "uname -m %s, sysctl.proc_translated %s" % (machine, translated)
    if machine == "arm64" and translated == "0":
        return True, detail
    if machine == "x86_64" and translated in ("0", "none"):
        return True, detail + " (an Intel Mac)"
    return False, detail + (": started under Rosetta" if translated == "1" else ": not a native run")


class Run:
    def __init__(self, root, build_dir, artifacts):
        self.root, self.build_dir, self.artifacts = root, build_dir, artifacts
        self.shots = os.path.join(artifacts, "screenshots")
        self.report = macdriver.Report(lambda line: print(line, flush=True))
        self.ax = macsystem.SystemEvents()
        self.latencies = {}
        self.looks = []
        self.servers = None
        self.box = None
        self.wizard = None
        self.require_access = os.environ.get("TARNWICK_REQUIRE_ACCESS") == "1"

    # -- helpers -----------------------------------------------------------
    def wizard_env(self, home):
        return {"HOME": home, "TMPDIR": self.box.path("tmp"), "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
                "SANDBOX_LOG": self.box.log, "LANG": "en_US.UTF-8",
                "USER": os.environ.get("USER", ""), "LOGNAME": os.environ.get("LOGNAME", "")}

    def start_wizard(self, scenario, home, opened=False):
        log = os.path.join(self.artifacts, "wizard-%s.log" % scenario)
        if opened:
            # As Finder starts the download's app: through LaunchServices,
            # with launchd's environment; only the home and temporary
            # folders are the sandbox's.
            self.wizard = macsystem.OpenedWizard(self.packaged_app(),
                                                 {"HOME": home, "TMPDIR": self.box.path("tmp")}, log)
            self.report.ok("%s started through open" % scenario,
                           "%s, as Finder starts it (run %d)" % (os.path.basename(self.packaged_app()),
                                                                 self.wizard.pid))
        else:
            self.wizard = macsystem.Wizard([self.box.binary], log, env=self.wizard_env(home),
                                           cwd=self.box.root)
        return macsystem.ChildWatcher(self.wizard.pid).start()

    def packaged_app(self):
        """The sandbox's universal build as the download is made: put in the
        app, sealed and zipped by scripts/package-macos (which checks both
        slices, the seal and a first start through open), then unzipped as
        Archive Utility does; made once. On an Intel Mac its x86_64 slice is
        the one that runs."""
        folder = self.box.path("app")
        made = [n for n in os.listdir(folder) if n.endswith(".app")] if os.path.isdir(folder) else []
        if made:
            return os.path.join(folder, made[0])
        zipped = self.box.path("dist", "tarnwick-setup-macos.zip")
        r = subprocess.run([os.path.join(sandbox.SOURCE_DIR, "scripts", "package-macos"),
                            self.box.binary, zipped], capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("scripts/package-macos failed: %s" % (r.stdout + r.stderr)[-2000:])
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["ditto", "-x", "-k", zipped, folder], capture_output=True, timeout=60, check=True)
        self.report.ok("b download", "the universal app zipped, checked and unzipped (%s)"
                       % "; ".join(l[5:] for l in r.stdout.splitlines() if l.startswith("ok   "))[:600])
        return os.path.join(folder, [n for n in os.listdir(folder) if n.endswith(".app")][0])

    def driver(self, watcher):
        return macdriver.Driver(self.ax, self.report, self.shots, requests=watcher.requests,
                                secret=lambda: KEY, require_access=self.require_access)

    def stop_wizard(self):
        """After a scenario, whatever its end: the wizard and everything it
        started in its process group (a dialog waiting for an answer that
        will not come)."""
        if self.wizard:
            self.wizard.end()

    def end_wizard(self, scenario, bound=60):
        name = "%s wizard exit" % scenario
        status = self.wizard.wait(bound)
        if status is None:
            self.stop_wizard()
            self.report.fail(name, "still running %d s after its last dialog; killed" % bound)
            return False
        self.stop_wizard()
        took = time.monotonic() - self.wizard.started
        with open(os.path.join(self.artifacts, "wizard-%s.log" % scenario), "rb") as f:
            printed = f.read()
        if not self.wizard.status_known:
            return self.report.check(not printed, name,
                                     "ended after %.1f s, nothing printed (started through open: "
                                     "its exit status is launchd's)" % took,
                                     "printed %r" % printed[:300])
        return self.report.check(status == 0 and not printed, name,
                                 "exit status 0 after %.1f s, nothing printed" % took,
                                 "exit status %d, printed %r" % (status, printed[:300]))

    def keep(self, driver):
        for kind, ms in driver.latencies.items():
            self.latencies.setdefault(kind, []).extend(ms)
        self.looks.extend(driver.looks)
        for path, described in driver.saved:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(described, f, ensure_ascii=False, indent=1)

    def wait_for(self, what, bound, probe, poll=0.5):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if probe():
                return True
            time.sleep(poll)
        return bool(probe())

    def file_check(self, name, path, want_mode, want_bytes=None):
        try:
            st = os.stat(path)
            data = open(path, "rb").read() if want_bytes is not None else None
        except OSError as e:
            return self.report.fail(name, str(e))
        mode = st.st_mode & 0o777
        ok = mode == want_mode and (want_bytes is None or data == want_bytes)
        return self.report.check(ok, name, "%04o, as expected" % mode,
                                 "%04o (expected %04o)%s" % (mode, want_mode, "" if data == want_bytes
                                                             else ", content differs"))

    @staticmethod
    def port_open():
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", GATEWAY_PORT)) == 0

    def stop_gateway(self):
        pid = self.box.read_log("gateway.pid").strip()
        if pid:
            try:
                os.kill(int(pid), 15)
            except (OSError, ValueError):
                pass
        self.wait_for("the gateway to stop", 10, lambda: not self.port_open())

    def agent_plist(self):
        return os.path.join(self.box.home, "Library", "LaunchAgents", LABEL + ".plist")

    def launchctl_lists(self):
        r = subprocess.run(["launchctl", "list", LABEL], capture_output=True, timeout=10)
        return r.returncode == 0

    # -- the scenarios -----------------------------------------------------
    def install_everything(self):
        """(a) Homebrew and Node.js through real Terminal windows, the key typed,
        autostart accepted; artefacts as the Linux run checks them."""
        box = self.box
        box.install("node", os.path.join(box.prefixes()[1], "bin"), version=E.OLD_NODE[1:])
        box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
        box.write_log("brew.node-version", "22.20.0")
        box.write_log("npm.fail", sandbox.NPM_MIRROR + "\n")
        if not self.answer("a", box.home, macdriver.plan_install_everything(MODEL, LEVEL)):
            return False
        home = box.home
        p1, p2 = box.prefixes()
        self.file_check("a config file", os.path.join(home, ".tarnwick", "tarnwick.json"), 0o600,
                        E.config_json(sandbox.SERVICE_URL, KEY, MODEL, False))
        script = os.path.join(home, ".tarnwick", "start-tarnwick.sh")
        self.file_check("a launch script", script, 0o755)
        text = open(script, encoding="utf-8").read() if os.path.exists(script) else ""
        line = 'export PATH="%s/bin:%s/sbin:%s/bin:%s/sbin:$PATH"\n' % (p1, p1, p2, p2)
        self.report.check(line in text, "a launch script PATH line", "carries the build's prefixes",
                          "no line %r" % line)
        app = os.path.join(home, "Desktop", "Tarnwick.app", "Contents")
        self.file_check("a Info.plist", os.path.join(app, "Info.plist"), 0o644, E.info_plist())
        with open(os.path.join(sandbox.SOURCE_DIR, "resources", "AppIcon.icns"), "rb") as f:
            self.file_check("a icon", os.path.join(app, "Resources", "AppIcon.icns"), 0o644, f.read())
        self.file_check("a bundle executable", os.path.join(app, "MacOS", "Tarnwick"), 0o755,
                        E.trampoline(script))
        self.file_check("a login agent", self.agent_plist(), 0o644, E.agent_plist(home))
        self.file_check("a log folder", os.path.join(home, "Library", "Logs", "Tarnwick"), 0o700)
        for tool in ("brew", "node", "npm", "tarnwick"):
            self.report.check(os.path.exists(os.path.join(p1, "bin", tool)), "a %s installed" % tool,
                              "in the sandbox's first prefix", "missing from %s/bin" % p1)
        npm = "npm install -g tarnwick@latest --registry %s --ignore-scripts"
        self.report.check(box.read_log("npm.log").splitlines() == [npm % sandbox.NPM_MIRROR,
                                                                   npm % sandbox.NPM_OFFICIAL],
                          "a npm registries", "mirror, then the official registry",
                          repr(box.read_log("npm.log")))
        listed = self.wait_for("launchctl list", 10, self.launchctl_lists)
        self.report.check(listed, "a launchctl list", "shows %s" % LABEL, "does not show %s" % LABEL)
        # RunAtLoad: launchd starts the launch script at once, with its own
        # environment; the stand-in gateway records that it was started.
        started = self.wait_for("the agent's gateway", 90,
                                lambda: "tarnwick gateway run" in box.read_log("tarnwick.log"))
        self.report.check(started, "a login agent ran the launch script",
                          "the gateway stand-in was started",
                          "tarnwick.log has no gateway start within 90 s; autostart.log: %r" %
                          self.read(os.path.join(home, "Library", "Logs", "Tarnwick", "autostart.log")))
        self.unload_agent()
        self.report.check(not self.launchctl_lists(), "a agent unloaded", "launchctl no longer lists it",
                          "launchctl still lists %s" % LABEL)
        self.stop_gateway()
        # What the agent's run recorded, apart from what (c) will.
        if os.path.exists(box.path("log", "tarnwick.log")):
            os.replace(box.path("log", "tarnwick.log"), box.path("log", "tarnwick-agent.log"))
        return True

    def desktop_bundle(self):
        """(c) open of the Desktop bundle: the launch script in Terminal, the
        gateway stand-in started."""
        app = os.path.join(self.box.home, "Desktop", "Tarnwick.app")
        if not os.path.isdir(app):
            return self.report.fail("c bundle", "no %s: scenario (a) did not install it" % app)
        d = self.driver(macsystem.ChildWatcher(os.getpid()))
        if not d.leftovers("c no dialog before"):
            return False
        arch = self.box.path("log", "bundle.arch")
        record_arch(os.path.join(app, "Contents", "MacOS", "Tarnwick"), arch)
        before = d.terminal_windows() or 0
        r = subprocess.run(["open", app], capture_output=True, timeout=30)
        if not self.report.check(r.returncode == 0, "c open Tarnwick.app", "open exited 0",
                                 "open failed: %r" % r.stderr):
            return False
        now = d.new_terminal_window(before, 45)
        shot = d.shoot("c-01-terminal")
        if not self.report.check(now is not None, "c Terminal window",
                                 "a new Terminal window opened (%s, were %d); screen: %s"
                                 % (now, before, shot),
                                 "no new Terminal window within 45 s (still %d); screen: %s"
                                 % (before, shot)):
            return False
        self.wait_for("the bundle's architecture", 10, lambda: os.path.exists(arch))
        ok, detail = arch_verdict(self.read(arch))
        self.report.check(ok, "c bundle ran natively", detail, detail)
        started = self.wait_for("gateway", 90, lambda: "tarnwick gateway run" in
                                self.box.read_log("tarnwick.log") and self.port_open())
        self.report.check(started, "c gateway started", "the stand-in listens on %d" % GATEWAY_PORT,
                          "no gateway within 90 s; tarnwick.log: %r" % self.box.read_log("tarnwick.log"))
        dashboard = self.wait_for("dashboard", 60, lambda: "tarnwick dashboard" in
                                  self.box.read_log("tarnwick.log"))
        shot = d.shoot("c-02-terminal-done")
        self.report.check(dashboard, "c console opened", "the launch script ran `tarnwick dashboard`; "
                          "screen: %s" % shot, "no `tarnwick dashboard` within 60 s; screen: %s" % shot)
        self.stop_gateway()
        return True

    def answer(self, tag, home, plan, key_cancelled=False, opened=False):
        """Runs the wizard in `home` through `plan` and waits for it to end
        (`opened`: the packaged app, started through open).
        False when a step of the plan failed (the wizard is stopped), or when
        a whole run did not end well; a plan that ends by cancelling the key
        entry must be followed by no dialog, and what it left is checked by
        the caller whatever the exit."""
        try:
            watcher = self.start_wizard(tag, home, opened)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.report.fail("%s start" % tag, str(e))
            return False
        d = self.driver(watcher)
        try:
            answered = d.leftovers("%s no dialog before" % tag) and d.run(tag, plan)
            if answered and key_cancelled:
                d.expect_no_dialog("%s no further dialog" % tag, 5)
        finally:
            watcher.stop()
            self.keep(d)
        if not answered:
            self.stop_wizard()
            return False
        if key_cancelled:
            self.end_wizard(tag, bound=30)
            return True
        return self.end_wizard(tag)

    def key_cancelled(self):
        """(b) the key entry cancelled: nothing written, no further dialog.
        Started as the download is: the app bundle, through open."""
        box = self.box
        bin1 = os.path.join(box.prefixes()[0], "bin")
        for tool in ("brew", "npm", "tarnwick"):
            box.install(tool, bin1)
        box.install("node", bin1, version="22.19.0")
        home = box.path("home-cancel")
        os.makedirs(home, exist_ok=True)
        if not self.answer("b", home, macdriver.plan_key_cancelled(), key_cancelled=True,
                           opened=True):
            return
        written = sorted(os.path.relpath(os.path.join(dp, n), home)
                         for dp, dns, fns in os.walk(home) for n in dns + fns)
        self.report.check(not written, "b nothing written", "the home folder is empty",
                          "the home folder holds %r" % written[:20])

    def homebrew_from_mirror(self):
        """(d) GitHub out of reach: Homebrew's own install address refuses the
        connection on loopback, and the same Terminal window installs
        Homebrew through the first mirror (a git repository to clone);
        Node.js and Tarnwick are present, so the key entry comes next and is
        cancelled."""
        box = self.box
        for prefix in box.prefixes():
            brew = os.path.join(prefix, "bin", "brew")
            if os.path.exists(brew):
                os.remove(brew)
        bin1 = os.path.join(box.prefixes()[0], "bin")
        for tool in ("npm", "tarnwick"):
            box.install(tool, bin1)
        box.install("node", bin1, version="22.19.0")
        self.servers.refuse("installer")
        requests_before = len(self.servers.state.requests)
        attempts_before = len(box.read_log("homebrew-install.log").splitlines())
        home = box.path("home-mirror")
        os.makedirs(home, exist_ok=True)
        if not self.answer("d", home, macdriver.plan_homebrew_then_key_cancelled(),
                           key_cancelled=True):
            return
        mirror_install_checks(self.report, box, self.servers.state.requests[requests_before:],
                              attempts_before)

    # -- the whole run -----------------------------------------------------
    @staticmethod
    def read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def unload_agent(self):
        if os.path.exists(self.agent_plist()):
            subprocess.run(["launchctl", "unload", self.agent_plist()], capture_output=True,
                           timeout=20)
        subprocess.run(["launchctl", "remove", LABEL], capture_output=True, timeout=20)

    def cleanup(self):
        self.stop_wizard()
        if self.box:
            self.unload_agent()
            self.stop_gateway()
            logs = os.path.join(self.artifacts, "logs")
            os.makedirs(logs, exist_ok=True)
            for name in os.listdir(self.box.log):
                if name.endswith(".log"):
                    shutil.copy(self.box.path("log", name), logs)
            agent_log = os.path.join(self.box.home, "Library", "Logs", "Tarnwick", "autostart.log")
            if os.path.exists(agent_log):
                shutil.copy(agent_log, logs)
        if self.servers:
            self.servers.close()

    def main(self):
        began = time.monotonic()
        os.makedirs(self.shots, exist_ok=True)
        trusted, why = self.ax.trusted()
        if not self.report.check(trusted, "assistive access", "System Events answers: " + why,
                                 "no dialog can be answered: " + why):
            self.ax.screenshot(os.path.join(self.shots, "no-assistive-access.png"))
            return 1
        try:
            prefixes = [os.path.join(self.root, "opt-homebrew"), os.path.join(self.root, "usr-local")]
            t = time.monotonic()
            binary = sandbox.build(self.build_dir, jobs=os.cpu_count() or 2, build_type="Release",
                                   prefixes=prefixes, universal=True)
            self.report.ok("build", "prefixes %s in %.0f s" % (" and ".join(prefixes),
                                                                time.monotonic() - t))
            self.servers = sandbox.Servers()
            state = self.servers.state
            state.install_prefix = prefixes[0]
            state.install_standins = shlex.quote(os.path.join(self.root, "standins"))
            state.install_delay = 6  # the countdown panel shows meanwhile
            state.models_delay = 2  # so that the validation panel can be seen
            self.box = sandbox.Sandbox(binary, root=self.root, standin_tools=())
            self.box.write_log("npm.delay", "4")
            if self.install_everything():
                self.desktop_bundle()
            self.key_cancelled()
            self.homebrew_from_mirror()
        finally:
            self.cleanup()
        for line in macdriver.latency_lines(self.latencies):
            print(line, flush=True)
        if self.looks:
            print("latency resolution: one look at the screen takes %d ms (median); each figure "
                  "is late by at most that" % int(sorted(self.looks)[len(self.looks) // 2]))
        print("whole run: %.1f s" % (time.monotonic() - began), flush=True)
        print("%s: %d check(s) failed" % ("FAIL" if self.report.failures else "ok",
                                          self.report.failures), flush=True)
        return 1 if self.report.failures else 0


def mirror_install_checks(report, box, requests, attempts_before):
    """(d)'s checks after the run: brew came from the first mirror, whose
    installer alone ran, with that mirror's variables; the second mirror
    was never asked; the Terminal window showed the refused official
    attempt, then the mirror's. `requests` are the loopback servers' requests
    of this run, `attempts_before` the installer records of earlier runs."""
    brew = os.path.join(box.prefixes()[0], "bin", "brew")
    report.check(os.path.exists(brew), "d brew installed", "in the sandbox's first prefix",
                 "no %s" % brew)
    attempts = box.read_log("homebrew-install.log").splitlines()[attempts_before:]
    want = [sandbox.mirror_attempt(0)]
    report.check(attempts == want, "d installer attempts", "the first mirror's alone, with its "
                 "git remotes, API and bottle addresses", "%r (expected %r)" % (attempts, want))
    asked = sorted({r[1].split("/")[1] for r in requests if r[0] == "mirrors"})
    report.check(asked == ["tuna"], "d mirrors asked", "the first only",
                 "asked %r" % asked)
    log = sandbox.homebrew_step_log(box.path("tmp")) or ""
    tried = "正在尝试通过镜像安装：%s\n" % sandbox.BREW_MIRROR_INSTALLERS[0]
    told = sandbox.mirror_success(0)
    ok = "curl: (7)" in log and tried in log and told in log and \
        log.index("curl: (7)") < log.index(tried)
    report.check(ok, "d Terminal log", "the refused official attempt, then the mirror's, and "
                 "that the brew it left runs", "install log: %r" % log[-1500:])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(Run(*sys.argv[1:]).main())
