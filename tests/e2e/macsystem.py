"""macOS itself for the end-to-end driver: System Events through osascript
(mac/ax.js), screenshots through screencapture, and the wizard's dialog
requests seen as its osascript children. Every call is bounded in time.

GitHub's macOS runner images grant /bin/bash and /usr/bin/osascript
assistive access (kTCCServiceAccessibility) and Apple events to System
Events (kTCCServiceAppleEvents, com.apple.systemevents) in both TCC
databases, the system's and the user's (actions/runner-images,
images/macos/scripts/build/configure-tccdb-macos.sh). Screen capture
(kTCCServiceScreenCapture) is granted in the system's database to the
runner's agent (/opt/hca/hosted-compute-agent) and to /bin/bash, which
start every step; osascript's row for it is in the user's database alone.
screencapture, started by this driver under the step's bash, captures
through those. Python is on none of the lists; the driver reaches System
Events only through /usr/bin/osascript, and `trusted()` proves the grant
with a call that needs it before anything else runs.
"""

import json
import os
import re
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AX_SCRIPT = os.path.join(HERE, "mac", "ax.js")


class AXError(Exception):
    pass


# How System Events refuses a process without assistive access: "... is not
# allowed assistive access." with -25211 or -1719; -1719 alone is also any
# index out of range, so the words decide (tests/data/jxa_system_events.js
# names the reports this comes from).
REFUSED = re.compile(r"not allowed assistive access|\(-25211\)")


class SystemEvents:
    def __init__(self, osascript="/usr/bin/osascript", screencapture="/usr/sbin/screencapture",
                 timeout=20.0):
        self.osascript, self.screencapture, self.timeout = osascript, screencapture, timeout

    def call(self, *args, secret=""):
        """Runs one ax.js command; its JSON answer. A secret goes on standard
        input, never among the arguments."""
        argv = [self.osascript, "-l", "JavaScript", AX_SCRIPT] + [str(a) for a in args]
        try:
            r = subprocess.run(argv, input=secret.encode("utf-8"), capture_output=True,
                               timeout=self.timeout)
        except subprocess.TimeoutExpired:
            raise AXError("osascript %s gave no answer within %.0f s" % (args[0], self.timeout))
        if r.returncode != 0:
            raise AXError("osascript %s failed (exit %d): %s" % (
                args[0], r.returncode, r.stderr.decode("utf-8", "replace").strip()[:500]))
        try:
            return json.loads(r.stdout.decode("utf-8") or "null")
        except ValueError:
            raise AXError("osascript %s answered no JSON: %r" % (args[0], r.stdout[:200]))

    def trusted(self):
        """(True, what it saw) when System Events answers a call that needs
        assistive access; (False, what happened) otherwise, a refusal of
        that access told apart from any other failure."""
        try:
            got = self.call("trusted")
        except AXError as e:
            if REFUSED.search(str(e)):
                return False, "System Events refused a call that needs assistive access: %s" % e
            return False, "System Events could not be asked: %s" % e
        if got.get("frontmost"):
            seen = "the frontmost process %r" % got["frontmost"]
        else:
            seen = "nothing is frontmost; the process %r" % got.get("process")
        return True, "%s shows %d UI elements" % (seen, got.get("elements", 0))

    def windows(self, names):
        return self.call("windows", *names)

    def describe(self, pid, title):
        return self.call("describe", pid, title)

    # Each answer returns what was so before it (ax.js): {frontmost,
    # frontmostPid, fieldFocused}.
    def press(self, pid, title, button):
        return self.call("press", pid, title, button)

    def type_secret(self, pid, title, secret, button):
        return self.call("type", pid, title, button, secret=secret)

    def pick(self, pid, title, row, button):
        return self.call("pick", pid, title, row, button)

    def capture(self, path, frame):
        """The screen inside `frame` (x y width height in points), silently;
        an error text or None."""
        x, y, w, h = (int(round(v)) for v in frame)
        return self.screenshot(path, ["-R", "%d,%d,%d,%d" % (x, y, w, h)])

    def screenshot(self, path, extra=()):
        """The whole screen, silently; an error text or None."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            r = subprocess.run([self.screencapture, "-x"] + list(extra) + [path],
                               capture_output=True, timeout=self.timeout)
        except subprocess.TimeoutExpired:
            return "screencapture gave no answer within %.0f s" % self.timeout
        if r.returncode != 0 or not os.path.exists(path):
            return "screencapture failed (exit %d): %s" % (
                r.returncode, r.stderr.decode("utf-8", "replace").strip())
        return None


class Wizard:
    """The wizard, started in a session (and process group) of its own, so
    that ending it ends everything it started that is still in the group:
    its osascript dialogs and panels above all, which would otherwise stay
    on screen into the next scenario. (Terminal windows and the login
    agent are started by launchd, outside the group.)"""

    def __init__(self, argv, log_path, **popen):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log, start_new_session=True, **popen)
        self.pid = self.proc.pid
        self.started = time.monotonic()

    def wait(self, timeout):
        """Its exit status, or None when it still runs after `timeout`."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.proc.poll() is None

    def end(self):
        """Ends the wizard's whole process group, whether the wizard itself
        has ended or not."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass  # nothing of it is left
        self.proc.wait()
        self.log.close()


class OpenedWizard:
    """The wizard's app started as Finder starts it. `open -n -W` asks
    LaunchServices, which starts the bundle's executable as launchd's child
    with launchd's environment (its short PATH, no TERM, `/` as the folder)
    plus the variables given with --env, standard output and error on
    `log_path`; -W waits until it ends (man open: -n, -W, --env, --stdout,
    --stderr). The run is the process named `name` that was not there
    before the open and whose command line names the app's executable. Its
    exit status is launchd's, not this process's: only its end, and what it
    printed, can be judged."""

    status_known = False

    def __init__(self, app, env, log_path, name="tarnwick-setup", bound=30,
                 open_program="open", pgrep="pgrep"):
        self.name, self.pgrep = name, pgrep
        before = self._pids()
        argv = [open_program, "-n", "-W", "--stdout", log_path, "--stderr", log_path]
        for k, v in sorted(env.items()):
            argv += ["--env", "%s=%s" % (k, v)]
        self.opener = subprocess.Popen(argv + [app], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = None
        deadline = time.monotonic() + bound
        while self.pid is None and time.monotonic() < deadline:
            new = {p for p in self._pids() - before if self._started_from(p, app)}
            if new:
                self.pid = min(new)
            elif self.opener.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.pid is None:
            self.opener.kill()
            self.opener.wait()
            raise RuntimeError("open %s started no new %s within %d s (open's status %s)"
                               % (app, name, bound, self.opener.returncode))
        self.started = time.monotonic()

    @staticmethod
    def _started_from(pid, app):
        """Whether the process's command line names an executable in `app`
        (LaunchServices starts it by its full path). The app's own name is
        left out of the match, as ps may escape bytes outside ASCII; the
        folder around it is the sandbox's own."""
        r = subprocess.run(["ps", "-o", "args=", "-p", str(pid)], capture_output=True, timeout=10)
        args = r.stdout.decode(errors="replace")
        return os.path.dirname(app.rstrip("/")) + "/" in args and ".app/Contents/MacOS/" in args

    def _pids(self):
        r = subprocess.run([self.pgrep, "-x", self.name], capture_output=True, timeout=10)
        return {int(p) for p in r.stdout.decode().split()}

    def running(self):
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            return True
        return self.pid in self._pids()

    def wait(self, timeout):
        """0 once the run has ended (its own status is not to be had), None
        when it still runs after `timeout`."""
        deadline = time.monotonic() + timeout
        while self.running():
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.1)
        return 0

    def end(self):
        """Ends the run with its process group when it leads one, as a
        program launchd starts does, so that its dialogs go too; then open."""
        try:
            if os.getpgid(self.pid) == self.pid:
                os.killpg(self.pid, signal.SIGKILL)
            else:
                os.kill(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass  # nothing of it is left
        try:
            self.opener.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.opener.kill()
            self.opener.wait()


class ChildWatcher:
    """The wizard's osascript children, each with the monotonic time it was
    first seen (`pgrep -P`, every `interval` seconds): the moment the wizard
    asked for a dialog, to within one interval."""

    def __init__(self, parent_pid, name="osascript", interval=0.02, pgrep="pgrep"):
        self.parent, self.name, self.interval, self.pgrep = parent_pid, name, interval, pgrep
        self.first_seen = {}
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _loop(self):
        while not self.stopped.is_set():
            try:
                r = subprocess.run([self.pgrep, "-P", str(self.parent), "-x", self.name],
                                   capture_output=True, timeout=5)
                now = time.monotonic()
                with self.lock:
                    for line in r.stdout.decode().split():
                        self.first_seen.setdefault(int(line), now)
            except (subprocess.TimeoutExpired, ValueError, OSError):
                pass
            self.stopped.wait(self.interval)

    def requests(self):
        with self.lock:
            return dict(self.first_seen)

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=10)
