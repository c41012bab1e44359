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

    def press(self, pid, title, button):
        self.call("press", pid, title, button)

    def type_secret(self, pid, title, secret, button):
        self.call("type", pid, title, button, secret=secret)

    def pick(self, pid, title, row, button):
        self.call("pick", pid, title, row, button)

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
