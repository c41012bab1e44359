"""The macOS end-to-end driver's logic, apart from System Events itself.

The driver answers the wizard's real osascript dialogs by what they show,
never by where they are: it reads what System Events reports for each new
window (title, static texts, buttons, text fields, table rows), checks it
against the table of expected dialogs that the Linux sandbox runs use
(expected.py), then presses the named button, types the key into the
hidden field, or selects the row with the named text. Everything that
talks to macOS is passed in (`ax`, see macsystem.SystemEvents), so this
part runs anywhere against recorded answers.

What a window looks like to System Events, modelled on Apple's
documentation rather than on this code:
- System Events' Processes Suite (its scripting dictionary; Apple's "Mac
  Automation Scripting Guide: Automating the User Interface",
  developer.apple.com/library/archive/documentation/LanguagesUtilities/
  Conceptual/MacAutomationScriptingGuide/AutomatetheUserInterface.html):
  a process has windows; every UI element has role, subrole, name (title),
  value and description, and `entire contents` lists all of an element's
  descendants.
- The accessibility roles (NSAccessibility: AXWindow, AXStaticText,
  AXButton, AXTextField with subrole AXSecureTextField for a password
  field, AXScrollArea > AXTable > AXRow for a table's rows; the window
  buttons carry subroles AXCloseButton, AXMinimizeButton, AXZoomButton,
  AXFullScreenButton).
- `display dialog ... with title` shows a window titled with that title,
  its message as static text, one button per name, and with `default
  answer` a text field, secure with `hidden answer`; `choose from list`
  shows its prompt and a table of one row per item in a scroll area, with
  OK and Cancel buttons (StandardAdditions' dictionary).
The fixtures in fixtures/ax/ are written from these; the driver saves what
the runner really reports for every dialog beside its screenshot, so the
first run gives true recordings to replace them with.
"""

import collections
import os
import statistics
import time
import unicodedata

import expected as E
import pngcheck

# The buttons display dialog and choose from list add by themselves, in
# the runner's system language (English on GitHub's macOS images).
SYSTEM_OK = "OK"
SYSTEM_CANCEL = "Cancel"
WINDOW_BUTTONS = {"AXCloseButton", "AXMinimizeButton", "AXZoomButton", "AXFullScreenButton"}

Observed = collections.namedtuple("Observed", "title texts buttons fields rows")
Field = collections.namedtuple("Field", "secure value")


def normalize(text):
    """Text as compared: NFC (the accessibility layer may hand back either
    form), line ends as \\n, no surrounding white space."""
    if text is None:
        return ""
    text = unicodedata.normalize("NFC", str(text)).replace("\r\n", "\n").replace("\r", "\n")
    return text.strip()


def observe(window):
    """The parts of a described window (macsystem's `describe` answer) that
    the expected table speaks of."""
    rows = [[normalize(t) for t in row if normalize(t)] for row in window.get("rows") or []]
    row_texts = {t for row in rows for t in row}
    texts, buttons, fields = [], [], []
    for e in window.get("elements") or []:
        role, subrole = e.get("role"), e.get("subrole")
        if role == "AXStaticText":
            text = normalize(e.get("value") if e.get("value") is not None else e.get("name"))
            if text and text not in row_texts:
                texts.append(text)
        elif role == "AXButton" and subrole not in WINDOW_BUTTONS:
            name = normalize(e.get("name") or e.get("description"))
            if name:
                buttons.append(name)
        elif role == "AXTextField":
            secure = subrole == "AXSecureTextField"
            value = None if secure else normalize(e.get("value"))
            if not secure and value and value in row_texts:
                continue  # a table cell
            fields.append(Field(secure, value))
    return Observed(normalize(window.get("title")), texts, buttons, fields,
                    [row[0] if row else "" for row in rows])


def problems(want, seen):
    """What differs between an expected dialog (a tuple of expected.py) and
    an observed window; empty when it is the dialog."""
    kind, out = want[0], []

    def expect(cond, text):
        if not cond:
            out.append(text)

    expect(seen.title == normalize(want[1]), "title %r, expected %r" % (seen.title, want[1]))
    if kind == "progress":
        expect(not seen.buttons, "buttons %r on the progress panel" % seen.buttons)
        label = panel_label(seen)
        expect(label_fits(want[2], label), "label %r fits none of %r" % (label, progress_texts(want[2])))
        return out
    text = normalize(want[2])
    expect(text in seen.texts, "no static text %r among %r" % (text, seen.texts))
    if kind == "question":
        expect(sorted(seen.buttons) == sorted([want[3], want[4]]),
               "buttons %r, expected %r and %r" % (seen.buttons, want[3], want[4]))
        expect(not seen.fields, "unexpected text field")
    elif kind in ("info", "error", "warning"):
        expect(seen.buttons == [want[3]], "buttons %r, expected only %r" % (seen.buttons, want[3]))
        expect(not seen.fields, "unexpected text field")
    elif kind == "entry":
        expect(len(seen.fields) == 1, "%d text fields, expected one" % len(seen.fields))
        if seen.fields:
            hidden = want[3] == "hidden"
            expect(seen.fields[0].secure == hidden,
                   "the text field is %s, expected %s" % (
                       "secure" if seen.fields[0].secure else "plain",
                       "secure" if hidden else "plain"))
        expect(sorted(seen.buttons) == sorted([SYSTEM_OK, SYSTEM_CANCEL]),
               "buttons %r, expected %r and %r" % (seen.buttons, SYSTEM_OK, SYSTEM_CANCEL))
    elif kind == "list":
        expect(seen.rows == [normalize(i) for i in want[3]],
               "rows %r, expected %r" % (seen.rows, list(want[3])))
        expect(SYSTEM_OK in seen.buttons, "no %r button among %r" % (SYSTEM_OK, seen.buttons))
    return out


def panel_label(seen):
    """The panel's label: its last static text, "" when it shows none."""
    return seen.texts[-1] if seen.texts else ""


def progress_texts(lines):
    return [l[1:] if isinstance(l, str) else l.pattern for l in lines]


def label_fits(lines, label):
    """Whether the panel's label shows one of the texts the wizard sends
    ('#' lines of the table, or a pattern for a countdown). A panel that is
    sent no text (an entry without lines) shows an empty label."""
    if not lines:
        return label == ""
    for line in lines:
        if isinstance(line, str) and normalize(line[1:]) == label:
            return True
        if not isinstance(line, str) and line.fullmatch(label):
            return True
    return False


# A window found for one step and taken for the next.
Seen = collections.namedtuple("Seen", "found seen_at described")

# An answer for each dialog of a scenario.
Step = collections.namedtuple("Step", "want action arg button terminal")


def step(want, action, arg=None, button=None, terminal=False):
    return Step(want, action, arg, button, terminal)


def plan_install_everything(model, sandbox_level):
    """The happy path through E.INSTALL_EVERYTHING: every install accepted,
    the key page declined, the key typed, a model and a sandbox level
    picked by their texts, autostart accepted."""
    seq = E.INSTALL_EVERYTHING
    welcome, brew_q, brew_p, node_q, node_p, tarnwick_p, hint, entry, validating, models, \
        levels, autostart, closing = seq
    return [
        step(welcome, "press", welcome[3]),
        step(brew_q, "press", brew_q[3]),
        step(brew_p, "watch", terminal=True),
        step(node_q, "press", node_q[3]),
        step(node_p, "watch", terminal=True),
        step(tarnwick_p, "watch"),
        step(hint, "press", hint[4]),
        step(entry, "type", button=SYSTEM_OK),
        step(validating, "watch"),
        step(models, "pick", model, SYSTEM_OK),
        step(levels, "pick", sandbox_level, SYSTEM_OK),
        step(autostart, "press", autostart[3]),
        step(closing, "press", closing[3]),
    ]


def plan_key_cancelled():
    welcome, hint, entry = E.KEY_CANCELLED
    return [step(welcome, "press", welcome[3]), step(hint, "press", hint[4]),
            step(entry, "press", SYSTEM_CANCEL)]


def plan_homebrew_then_key_cancelled():
    welcome, brew_q, brew_p, hint, entry = E.HOMEBREW_THEN_KEY_CANCELLED
    return [step(welcome, "press", welcome[3]), step(brew_q, "press", brew_q[3]),
            step(brew_p, "watch", terminal=True), step(hint, "press", hint[4]),
            step(entry, "press", SYSTEM_CANCEL)]


def plan_problems(plan):
    """Answers that do not fit their dialog (a button it lacks, a row not in
    its list); empty for a sound plan."""
    out = []
    for i, s in enumerate(plan):
        kind = s.want[0]
        if s.action == "press":
            labels = {"question": s.want[3:5], "info": s.want[3:4], "error": s.want[3:4],
                      "warning": s.want[3:4], "entry": (SYSTEM_OK, SYSTEM_CANCEL)}.get(kind, ())
            if s.arg not in labels:
                out.append("%d: %s has no button %r" % (i, kind, s.arg))
        elif s.action == "pick":
            if kind != "list" or s.arg not in s.want[3]:
                out.append("%d: no row %r" % (i, s.arg))
        elif s.action == "type":
            if kind != "entry":
                out.append("%d: typing into a %s" % (i, kind))
        elif s.action == "watch":
            if kind != "progress":
                out.append("%d: watching a %s, which waits for an answer" % (i, kind))
    return out


class Report:
    """One printed line per check, 'ok' or 'FAIL'; remembers failures."""

    def __init__(self, out=print):
        self.out = out
        self.failures = 0

    def ok(self, name, detail=""):
        self.out("ok   %s%s" % (name, ": " + detail if detail else ""))

    def fail(self, name, detail):
        self.failures += 1
        self.out("FAIL %s: %s" % (name, detail))

    def check(self, cond, name, detail_ok, detail_fail):
        if cond:
            self.ok(name, detail_ok)
        else:
            self.fail(name, detail_fail)
        return cond


class Driver:
    """Answers one scenario's dialogs through `ax`. Every wait has a bound
    and names what it waited for; a dialog that never comes, or a window
    that is not the expected dialog, fails with a screenshot of the screen
    at that moment.

    `ax` offers windows(names) -> [{"process", "pid", "titles"}],
    describe(pid, title), press(pid, title, button),
    type_secret(pid, title, secret, button), pick(pid, title, row, button)
    (the last three answer {"frontmost", "frontmostPid", "fieldFocused"},
    what was so before they acted; each report line shows it, and a key
    entry must have been in front with its field focused),
    screenshot(path) -> error text or None and capture(path, frame) (the
    screen inside a window's frame, x y width height in points) -> error
    text or None. `requests()` gives the wizard's dialog children as {pid:
    monotonic time first seen}. With `require_access`, screenshots that
    cannot show windows (no screen recording permission) are a failure."""

    def __init__(self, ax, report, shots, requests=lambda: {}, secret=lambda: "",
                 clock=time.monotonic, sleep=time.sleep, dialog_timeout=60.0,
                 terminal_timeout=45.0, close_timeout=15.0, poll=0.05, require_access=False):
        self.ax, self.report, self.shots = ax, report, shots
        self.require_access = require_access
        self.blind = None  # why screenshots show no windows, once known
        self.requests, self.secret = requests, secret
        self.clock, self.sleep = clock, sleep
        self.dialog_timeout, self.terminal_timeout = dialog_timeout, terminal_timeout
        self.close_timeout, self.poll = close_timeout, poll
        self.seen_pids = set()
        self.terminal_count = 0
        self.latencies = collections.defaultdict(list)  # kind -> [ms]
        self.saved = []  # (path, described window) for the artifact
        self.looks = []  # ms each look at the windows took
        self.entries = []  # (step name, what was so before the answer, pid) per entry dialog
        self.before = None  # what was so before the last answer
        self._last_error = ""

    # -- waiting -----------------------------------------------------------
    def _windows(self, name, failed=()):
        """`name`'s windows; `failed` when System Events gave no answer."""
        began = self.clock()
        try:
            return [w for w in self.ax.windows([name]) if w.get("titles")]
        except Exception as e:  # System Events refused or timed out: look again
            self._last_error = str(e)
            return failed
        finally:
            self.looks.append(int((self.clock() - began) * 1000))

    def new_dialog(self):
        for w in self._windows("osascript"):
            if w["pid"] not in self.seen_pids:
                return w
        return None

    def wait(self, what, bound, probe):
        """probe() until it answers something; None after `bound` seconds."""
        deadline = self.clock() + bound
        while True:
            got = probe()
            if got:
                return got
            if self.clock() >= deadline:
                return None
            self.sleep(self.poll)

    def shoot(self, name, frame=None):
        """The whole screen, saved as NAME.png; what the report says of it:
        its path, or, when the dialog's window `frame` shows one flat colour
        in it, that the screenshot cannot show windows."""
        path = os.path.join(self.shots, name + ".png")
        err = self.ax.screenshot(path)
        if err:
            self.report.fail("screenshot " + name, err)
            return None
        if frame and self.blind is None:
            self.blind = self.window_invisible(name, frame)
            if self.blind and self.require_access:
                self.report.fail("screen recording", self.blind)
        if self.blind:
            return "%s (no screen recording permission)" % path
        return path

    def window_invisible(self, name, frame):
        """Why the window at `frame` cannot be seen in a screenshot, or "".
        Without the Screen Recording permission screencapture still exits 0
        and writes a picture, but of the wallpaper alone, without any
        application's windows (actions/runner-images issues 8782 and 8907):
        a dialog's rectangle, which holds its texts and buttons, is then the
        wallpaper. A flat one shows as a single colour."""
        path = os.path.join(self.shots, name + "-window.png")
        err = self.ax.capture(path, frame)
        if err:
            return "no screen recording permission: the window's rectangle could not be " \
                   "captured: %s" % err
        try:
            colours = pngcheck.colours(path)
        except pngcheck.PNGError as e:
            return "no screen recording permission: %s is no readable picture: %s" % (path, e)
        if colours == 1:
            return "no screen recording permission: the dialog's window is one flat colour " \
                   "in %s" % path
        return ""

    def terminal_windows(self):
        """How many windows Terminal has. Counted, never told apart by title:
        Terminal retitles a window as its foreground process changes and
        when its script ends (the window's "name" in Terminal's scripting
        dictionary follows the settings "title displays custom title /
        device name / shell path / window size"; only its "id" stays), and
        System Events, the only application the runner lets osascript
        script, gives a window no identity of its own (UI element
        properties in System Events' dictionary: role, subrole, name,
        position, size... and no id). One more window than before the
        answer that opens one is a new window; a retitled window is not.
        None when System Events gave no answer."""
        windows = self._windows("Terminal", None)
        return None if windows is None else sum(len(w["titles"]) for w in windows)

    def leftovers(self, name, bound=5.0):
        """Before a scenario: no osascript window is still on screen (a
        dialog of an earlier scenario would pass for this one's first).
        Fails with a screenshot when one stays for `bound` seconds."""
        left = []

        def clear():
            left[:] = [t for w in self._windows("osascript") for t in w["titles"]]
            return not left
        if self.wait("no dialog", bound, clear):
            return self.report.check(True, name, "no dialog left on screen", "")
        return self.report.check(False, name, "", "dialog(s) %r still on screen; screen: %s"
                                 % (left, self.shoot(name.replace(" ", "-") + "-leftover")))

    # -- one scenario ------------------------------------------------------
    def run(self, scenario, plan):
        """Answers every step; False at the first that fails. Then the
        scenario's keyboard line (keyboard()). A progress
        panel that closes by itself before the driver looks (the key
        check's lasts as long as one request) may be missed: when the next
        new window is the dialog after it, the panel is told as not seen."""
        self.terminal_count = self.terminal_windows() or 0
        carried = None
        for i, s in enumerate(plan, 1):
            after = plan[i] if i < len(plan) else None
            carried = self.one(scenario, i, s, carried, after)
            if carried is False:
                return False
            carried = carried if isinstance(carried, Seen) else None
        self.keyboard(scenario)
        return True

    def keyboard(self, scenario):
        """Whether each key entry had the keyboard by itself: in front with
        its text field focused before the driver acted, as a person would
        need it to type the key (ax.js reads both before it forces them).
        A line of its own, which leaves the scenario's run going; none when
        the scenario had no key entry."""
        if not self.entries:
            return
        missed = ["%s (%s)" % (n, before_answer(b, pid)) for n, b, pid in self.entries
                  if not (b and b.get("frontmostPid") == pid and b.get("fieldFocused"))]
        self.entries = []
        self.report.check(not missed, "%s keyboard" % scenario,
                                 "each key entry was in front with its text field focused before "
                                 "the driver acted",
                                 "before the driver acted, not in front with its text field "
                                 "focused: " + "; ".join(missed))

    def one(self, scenario, i, s, carried=None, after=None):
        """True when the step passed; False when it failed; a Seen window to
        take as the next step's when this step was a panel that was missed."""
        kind, title = s.want[0], s.want[1]
        name = "%s/%02d %s 「%s」" % (scenario, i, kind, title)
        shot = "%s-%02d-%s" % (scenario, i, kind)
        self._last_error = ""
        if carried:
            found, seen_at, described = carried.found, carried.seen_at, carried.described
        else:
            found = self.wait("dialog", self.dialog_timeout, self.new_dialog)
            if not found:
                path = self.shoot(shot + "-missing")
                why = " (System Events: %s)" % self._last_error if self._last_error else ""
                self.report.fail(name, "no new dialog window within %.0f s%s; screen: %s"
                                 % (self.dialog_timeout, why, path))
                return False
            seen_at = self.clock()
            self.seen_pids.add(found["pid"])
            described = self.describe(found["pid"], found["titles"][0], s.want)
        pid = found["pid"]
        wtitle = found["titles"][0]
        if described is None:
            self.report.fail(name, "System Events could not describe the window %r: %s"
                             % (wtitle, self._last_error))
            return False
        wrong = problems(s.want, observe(described))
        missed = (wrong and s.action == "watch" and not s.terminal and after is not None and
                  not problems(after.want, observe(described)))
        if missed:
            self.report.ok(name, "not seen: closed before the driver looked (the next window "
                           "is the next dialog)")
            return Seen(found, seen_at, described)
        latency = self.latency(pid, seen_at)
        if latency is not None:
            self.latencies[kind].append(latency)
        path = self.shoot(shot, described.get("frame"))
        self.saved.append((os.path.join(self.shots, shot + ".json"), described))
        if wrong:
            self.report.fail(name, "; ".join(wrong) + "; screen: %s" % path)
            return False
        lat = "visible %d ms after the request" % latency if latency is not None else \
            "request time unknown"
        if self.blind:
            lat += " (screenshots: no screen recording permission)"
        if s.action == "watch":
            self.report.ok(name, "matched, %s" % lat)
            return self.terminal_step(name, shot) if s.terminal else True
        if not self.answer(name, shot, pid, wtitle, s):
            return False
        gone = self.wait("close", self.close_timeout,
                         lambda: all(w["pid"] != pid for w in self._windows("osascript")))
        if not gone:
            self.report.fail(name, "the window was still open %.0f s after the answer; screen: %s"
                             % (self.close_timeout, self.shoot(shot + "-stuck")))
            return False
        self.report.ok(name, "matched, %s; before the answer: %s; %s"
                       % (lat, before_answer(self.before, pid), self.said(s)))
        if s.want[0] == "entry":
            self.entries.append((name, self.before, pid))
        return True

    def describe(self, pid, title, want):
        """The window's description; for a progress panel, described again
        (for up to 3 s) until its label shows a text the table expects: the
        first text may reach the label a moment after the panel shows. The
        last description read is kept when the panel closes meanwhile."""
        deadline = self.clock() + (3.0 if want[0] == "progress" else 0)
        got = None
        while True:
            try:
                got = self.ax.describe(pid, title)
            except Exception as e:
                self._last_error = str(e)
                if got is not None:
                    return got
            if got is not None and (want[0] != "progress" or self.clock() >= deadline or
                                    label_fits(want[2], panel_label(observe(got)))):
                return got
            if self.clock() >= deadline:
                return got
            self.sleep(self.poll)

    def latency(self, pid, seen_at):
        asked = self.requests().get(pid)
        if asked is None:
            return None
        return max(0, int(round((seen_at - asked) * 1000)))

    @staticmethod
    def said(s):
        if s.action == "press":
            return "pressed 「%s」" % s.arg
        if s.action == "type":
            return "typed the key into the secure field, pressed 「%s」" % s.button
        return "selected the row 「%s」, pressed 「%s」" % (s.arg, s.button)

    def answer(self, name, shot, pid, title, s):
        # A Terminal window can only open after this answer: the count
        # before it is what a new window adds to.
        now = self.terminal_windows()
        if now is not None:
            self.terminal_count = now
        self.before = None
        try:
            if s.action == "press":
                got = self.ax.press(pid, title, s.arg)
            elif s.action == "type":
                got = self.ax.type_secret(pid, title, self.secret(), s.button)
            elif s.action == "pick":
                got = self.ax.pick(pid, title, s.arg, s.button)
            self.before = got if isinstance(got, dict) else None
        except Exception as e:
            self.report.fail(name, "could not answer (%s): %s; screen: %s"
                             % (self.said(s), e, self.shoot(shot + "-unanswered")))
            return False
        return True

    def new_terminal_window(self, before, bound):
        """Terminal's window count once it is above `before` (within
        `bound` seconds), or None."""
        got = self.wait("Terminal", bound, lambda: max((self.terminal_windows() or 0) - before, 0))
        return before + got if got else None

    def terminal_step(self, name, shot):
        """An install step: a new Terminal window must open while the panel
        stays visible beside it."""
        before = self.terminal_count
        now = self.new_terminal_window(before, self.terminal_timeout)
        if now is None:
            self.report.fail(name + " Terminal", "no new Terminal window within %.0f s (still %d); "
                             "screen: %s" % (self.terminal_timeout, before,
                                             self.shoot(shot + "-no-terminal")))
            return False
        self.terminal_count = now
        path = self.shoot(shot + "-terminal")
        panel = [w for w in self._windows("osascript") if w["pid"] in self.seen_pids]
        opened = "a new Terminal window opened (%d, were %d)" % (now, before)
        return self.report.check(bool(panel), name + " Terminal",
                                 "%s with the panel visible; screen: %s" % (opened, path),
                                 "%s but the panel was gone; screen: %s" % (opened, path))

    def expect_no_dialog(self, name, seconds):
        """No new dialog window for `seconds`."""
        extra = self.wait("any dialog", seconds, self.new_dialog)
        if extra:
            self.report.fail(name, "a further dialog %r appeared; screen: %s"
                             % (extra["titles"], self.shoot(name.replace("/", "-"))))
            return False
        self.report.ok(name, "no further dialog within %.0f s" % seconds)
        return True


def before_answer(seen, pid):
    """What ax.js saw before the driver pressed, picked or typed in the
    dialog of process `pid`: the frontmost process and, where the dialog
    has a text field, whether it had the focus."""
    if not seen:
        return "not reported"
    front = "the dialog" if seen.get("frontmostPid") == pid else seen.get("frontmost") or \
        "no application"
    focused = seen.get("fieldFocused")
    if focused is None:
        return "%s in front" % front
    return "%s in front, its text field %s" % (front, "focused" if focused else "not focused")


def latency_lines(samples):
    """One line per dialog kind: median and maximum of the milliseconds from
    the wizard's request to the window being visible."""
    lines = []
    for kind in sorted(samples):
        ms = samples[kind]
        lines.append("latency %-8s n=%-2d median %5d ms  max %5d ms"
                     % (kind, len(ms), int(statistics.median(ms)), max(ms)))
    return lines
