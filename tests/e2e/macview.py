"""What System Events would report on a Mac for each dialog the wizard
showed in a Linux sandbox run, so that the macOS driver's matcher can be
held to the real wizard rather than to fixtures written beside it.

Three steps, each modelled on its source rather than on the table:
1. `dialog(record)`: the zenity stand-in's record back to the dialog the
   wizard asked for (src/platform/dialog_zenity.cc: which option carries
   which field, the escapes it adds, the labels it adds of its own).
2. `osascript_call(d)`: the call the macOS backend makes for that dialog,
   as src/platform/dialog_osascript_scripts.cc builds it (the parameters
   of osascriptQuestionScript and the others, then what each script's body
   asks of displayDialog / chooseFromList, or the panel's title and label).
   test_macdriver.OsascriptCalls holds this step to the scripts the
   backend really generates, run under tests/data/jxa_harness.js.
3. `view(call)`: what System Events reports for that call, in the form of
   mac/ax.js's describe, from StandardAdditions' dictionary: display
   dialog shows its title, its text as static text, one button per name
   in `buttons` (Cancel and OK when none are given), and with `default
   answer` a text field, secure with `hidden answer`; choose from list
   shows its prompt, a table of one row per item, and OK and Cancel; the
   panel shows its title and its label as static text (empty until the
   first text arrives) beside an indeterminate bar, and no button.
"""

import collections
import re

import macdriver as M

Dialog = collections.namedtuple("Dialog", "kind title text ok cancel icon hidden items lines")


def _unescape_label(text):
    return text.replace("__", "_")


def _unescape_mnemonic(text):
    return re.sub(r"\\\\|__", lambda m: m.group(0)[0], text)


def _unescape_markup(text):
    text = text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
    return text.replace("\\\\", "\\")


def _progress_text(line):
    """A '#' line back to the text sent (progressLine's escapes undone)."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r"}.get(m.group(1), m.group(1)), line[1:])


ICONS = {"dialog-error": "error", "dialog-warning": "warning", "dialog-information": "information",
         "dialog-question": "question", None: "none"}


def dialog(record):
    """The dialog the wizard asked for, from the zenity stand-in's record."""
    kind = record["kind"]
    title, text = record["title"], record["text"]
    icon = ICONS.get(record["icon"], "none")
    if kind == "question":
        return Dialog(kind, title, text, _unescape_label(record["ok"]),
                      _unescape_label(record["cancel"]), icon, False, None, None)
    if kind in ("info", "error"):
        return Dialog(kind, title, text, _unescape_label(record["ok"]), None, icon, False, None,
                      None)
    if kind == "entry":
        return Dialog(kind, title, _unescape_mnemonic(text), None, None, "none", record["hidden"],
                      None, None)
    if kind == "list":
        return Dialog(kind, title, _unescape_markup(text), None, None, "none", False,
                      record["items"], None)
    if kind == "progress":
        return Dialog(kind, title, None, None, None, "none", False, None,
                      [_progress_text(l) for l in record["lines"] if l.startswith("#")])
    raise ValueError("no such dialog kind %r" % kind)


# displayDialog's icons (dialog_osascript_scripts.cc, iconName): there is
# no question icon among them, the note stands in.
OSASCRIPT_ICONS = {"error": "stop", "warning": "caution", "information": "note", "question": "note",
                   "none": None}


def params(d):
    """The parameter object P the backend puts in front of the script."""
    if d.kind == "question":
        return {"text": d.text, "title": d.title, "okLabel": d.ok or "OK",
                "cancelLabel": d.cancel or "Cancel", "icon": OSASCRIPT_ICONS[d.icon]}
    if d.kind in ("info", "error"):
        icon = "error" if d.icon == "none" and d.kind == "error" else d.icon
        return {"text": d.text, "title": d.title, "okLabel": d.ok or "OK",
                "icon": OSASCRIPT_ICONS[icon]}
    if d.kind == "entry":
        return {"prompt": d.text, "title": d.title, "hidden": d.hidden}
    if d.kind == "list":
        return {"prompt": d.text, "title": d.title, "items": d.items}
    return {"title": d.title}


def call(kind, p, sent=()):
    """What the script for `kind` with parameters `p` asks for:
    ["displayDialog", text, options], ["chooseFromList", items, options] or
    ["panel", title, label] (the label shows the last text sent)."""
    if kind == "question":
        options = {"withTitle": p["title"], "buttons": [p["cancelLabel"], p["okLabel"]],
                   "defaultButton": 2, "cancelButton": 1}
        if p["icon"]:
            options["withIcon"] = p["icon"]
        return ["displayDialog", p["text"], options]
    if kind in ("info", "error"):
        options = {"withTitle": p["title"], "buttons": [p["okLabel"]], "defaultButton": 1}
        if p["icon"]:
            options["withIcon"] = p["icon"]
        return ["displayDialog", p["text"], options]
    if kind == "entry":
        return ["displayDialog", p["prompt"],
                {"withTitle": p["title"], "defaultAnswer": "", "hiddenAnswer": p["hidden"]}]
    if kind == "list":
        return ["chooseFromList", p["items"],
                {"withTitle": p["title"], "withPrompt": p["prompt"], "emptySelectionAllowed": True}]
    return ["panel", p["title"], sent[-1] if sent else ""]


def osascript_call(d):
    return call(d.kind, params(d), d.lines or ())


def _el(role, subrole=None, name=None, value=None):
    return {"role": role, "subrole": subrole, "name": name, "description": None, "value": value}


def view(c):
    """What mac/ax.js's describe would answer for the window of call `c`."""
    what, first, options = c
    if what == "panel":
        return {"title": first, "role": "AXWindow", "subrole": "AXFloatingWindow",
                "elements": [_el("AXStaticText", value=options), _el("AXProgressIndicator")],
                "rows": []}
    if what == "chooseFromList":
        elements = [_el("AXStaticText", value=options["withPrompt"]),
                    _el("AXScrollArea"), _el("AXTable")]
        for item in first:
            elements += [_el("AXRow"), _el("AXCell"), _el("AXTextField", value=item)]
        elements += [_el("AXButton", name=M.SYSTEM_CANCEL), _el("AXButton", name=M.SYSTEM_OK)]
        return {"title": options["withTitle"], "role": "AXWindow", "subrole": "AXDialog",
                "elements": elements, "rows": [[item] for item in first]}
    elements = [_el("AXStaticText", value=first)]
    if "defaultAnswer" in options:
        secure = "AXSecureTextField" if options.get("hiddenAnswer") else None
        elements.append(_el("AXTextField", secure,
                            value=None if secure else options["defaultAnswer"]))
    for name in options.get("buttons") or [M.SYSTEM_CANCEL, M.SYSTEM_OK]:
        elements.append(_el("AXButton", name=name))
    return {"title": options["withTitle"], "role": "AXWindow", "subrole": "AXDialog",
            "elements": elements, "rows": []}


def views(records):
    """(kind, described window) for each dialog of a sandbox run, in order."""
    return [(d.kind, view(osascript_call(d))) for d in map(dialog, records)]


class FakeClock:
    """Time for the driver's waits that passes only when it sleeps or
    looks."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now

    def sleep(self, s):
        self.now += s


class ScriptedDesktop:
    """System Events for the macOS driver, showing `windows` ((kind,
    described) pairs) one after another on a fake `clock`: a dialog until
    it is answered, a panel for `panel_seconds`, each panel beside a new
    Terminal window; the next window shows a moment after the last one
    closed. Takes the driver's answers and screenshots."""

    def __init__(self, clock, windows, panel_seconds=4.0):
        self.clock, self.shown, self.panel_seconds = clock, windows, panel_seconds
        self.index, self.shown_at, self.terminals = 0, clock.now, 0
        self.answers = []

    def _current(self):
        while self.index < len(self.shown):
            kind, _ = self.shown[self.index]
            if self.clock.now < self.shown_at:
                return None
            if kind == "progress" and self.clock.now >= self.shown_at + self.panel_seconds:
                self._close()
                continue
            return self.index
        return None

    def _close(self):
        self.index += 1
        self.shown_at = self.clock.now + 0.3
        if self.index < len(self.shown) and self.shown[self.index][0] == "progress":
            self.terminals += 1

    def windows(self, names):
        self.clock.now += 0.1
        if names == ["Terminal"]:
            return [{"process": "Terminal", "pid": 1, "titles": ["w"] * self.terminals}] \
                if self.terminals else []
        i = self._current()
        if i is None:
            return []
        return [{"process": "osascript", "pid": 1000 + i, "titles": [self.shown[i][1]["title"]]}]

    def describe(self, pid, title):
        i = self._current()
        if i is None or pid != 1000 + i:
            raise RuntimeError("no window %r" % title)
        return self.shown[i][1]

    def _answer(self, pid, what):
        """What ax.js reports it found before it acted: this desktop shows
        one dialog at a time, by itself in front, an entry's text field
        focused."""
        self.answers.append(what)
        i = self._current()
        entry = i == pid - 1000 and self.shown[i][0] == "entry"
        if i == pid - 1000:
            self._close()
        return {"frontmost": "osascript", "frontmostPid": pid, "fieldFocused": True if entry else None}

    def press(self, pid, title, button):
        return self._answer(pid, ("press", button))

    def type_secret(self, pid, title, secret, button):
        return self._answer(pid, ("type", button))

    def pick(self, pid, title, row, button):
        return self._answer(pid, ("pick", row, button))

    def screenshot(self, path):
        return None
