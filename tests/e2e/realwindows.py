"""Real zenity windows: an Xvfb display, a zenity wrapper that records each
dialog, and a driver that answers each dialog window of the wizard with
keys through xdotool, once it has checked the dialog and saved a
screenshot of it."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))


def missing_tools():
    return [t for t in ("Xvfb", "xdotool", "import", "zenity") if not shutil.which(t)]


class Xvfb:
    """A virtual X display for the length of a with-block. Xvfb chooses
    its display itself (-displayfd): it listens on the first number it can
    and then writes that number, with a line break, to the descriptor named
    (man Xserver, -displayfd). Taking a socket's name is atomic, so two
    suites starting a server at the same moment each get one of their own,
    where a free number looked for beforehand could be taken in between."""

    def __init__(self):
        self.proc = None
        self.display = None

    def __enter__(self):
        # -r: no key repeat. A key that xdotool presses and releases a
        # moment later is otherwise repeated when the machine stalls in
        # between (after 660 ms), and the repeats answer the next dialogs.
        self._errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-r"],
                                     stdout=subprocess.PIPE, stderr=self._errors)
        number = b""
        end = time.monotonic() + 30
        while not number.endswith(b"\n") and len(number) < 16 and time.monotonic() < end:
            if select.select([self.proc.stdout], [], [], max(0, end - time.monotonic()))[0]:
                piece = os.read(self.proc.stdout.fileno(), 16)
                if not piece:
                    break  # Xvfb ended
                number += piece
        if not number.strip().isdigit():
            self._errors.seek(0)
            wrote = self._errors.read()[-2000:].decode("utf-8", "replace")
            self.__exit__()
            raise RuntimeError("Xvfb gave no display (%r); it wrote:\n%s" % (number, wrote))
        self.display = ":" + number.strip().decode()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._errors.close()


def _xdotool(display, *args, timeout=10):
    r = subprocess.run(["xdotool", *args], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=timeout)
    return r.stdout.split()


def visible_windows(display):
    try:
        return _xdotool(display, "search", "--onlyvisible", "--name", ".")
    except subprocess.TimeoutExpired:
        return []


def window_pid(display, wid):
    r = subprocess.run(["xdotool", "getwindowpid", wid], env={"DISPLAY": display},
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip()


def dialog_windows(display):
    """The visible windows as (window id, owning process id) pairs. The X
    server hands a later dialog the id of an earlier one, so only the pair
    tells two dialogs apart."""
    return [(w, window_pid(display, w)) for w in visible_windows(display)]


def window_name(display, wid):
    r = subprocess.run(["xdotool", "getwindowname", wid], env={"DISPLAY": display},
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip()


def screenshot(display, path):
    subprocess.run(["import", "-display", display, "-window", "root", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def window_text_lines(display, wid):
    """Lines of text in a window: runs of pixel rows holding a dark pixel
    (text is near black; frames, separators and button edges are light).
    None when the window could not be captured."""
    r = subprocess.run(["import", "-display", display, "-window", wid, "-colorspace", "Gray",
                        "-depth", "8", "pgm:-"], env={"PATH": "/usr/bin:/bin"},
                       capture_output=True, timeout=30)
    data = r.stdout
    # Binary PGM: "P5", width, height, maximum (255), one byte a pixel.
    fields, pos = [], 2
    while data.startswith(b"P5") and len(fields) < 3 and pos < len(data):
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
        elif data[pos:pos + 1].isdigit():
            end = pos
            while data[end:end + 1].isdigit():
                end += 1
            fields.append(int(data[pos:end]))
            pos = end
            continue
        pos += 1
    if len(fields) != 3 or fields[2] != 255:
        return None
    width, height = fields[0], fields[1]
    pixels = data[pos:pos + width * height]
    if len(pixels) != width * height:
        return None
    lines, in_line = 0, False
    for y in range(height):
        dark = min(pixels[y * width:(y + 1) * width]) < 128
        if dark and not in_line:
            lines += 1
        in_line = dark
    return lines


def focus(display, wid):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], env={"DISPLAY": display},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


def send_keys(display, keys):
    for k in keys:
        if isinstance(k, tuple) and k[0] == "type":
            _xdotool(display, "type", "--delay", "20", k[1])
        else:
            _xdotool(display, "key", k)
        time.sleep(0.2)


class Dialog(NamedTuple):
    """A zenity dialog as its arguments give it: the kind (question, info,
    warning, error, entry, list, progress), the title and the text."""
    kind: str
    title: str
    text: str

    def __str__(self):
        return "%s %r: %r" % (self.kind, self.title, self.text)


KINDS = ("question", "info", "warning", "error", "entry", "list", "progress")


def dialog_in(args):
    """The dialog a zenity argument list shows."""
    def option(name):
        return next((a[len(name):] for a in args if a.startswith(name)), None)
    kind = next((a[2:] for a in args if a.startswith("--") and a[2:] in KINDS), None)
    return Dialog(kind, option("--title="), option("--text="))


def dialog_of(pid):
    """The dialog the zenity process `pid` shows, from its arguments; None
    when they cannot be read (the process has ended)."""
    try:
        with open("/proc/%s/cmdline" % int(pid), "rb") as f:
            args = f.read().decode("utf-8", "replace").split("\0")
    except (OSError, ValueError):
        return None
    return dialog_in(args[1:])


def record_zenity(log, args):
    """Runs the real zenity with `args` and records the dialog, how it ended
    and what zenity wrote to its error output (which goes on to the
    caller as well) in `log`, one JSON object a line. Returns zenity's
    exit status."""
    r = subprocess.run(["/usr/bin/zenity"] + args, stderr=subprocess.PIPE)
    sys.stderr.buffer.write(r.stderr)
    sys.stderr.flush()
    record = dict(dialog_in(args)._asdict(), status=r.returncode,
                  stderr=r.stderr[-4000:].decode("utf-8", "replace"))
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")
    return r.returncode


def use_real_zenity(box):
    """The real zenity in the sandbox, behind a wrapper that records each
    dialog (record_zenity); returns the record's path."""
    log = box.path("log", "zenity.jsonl")
    os.remove(box.path("bin", "zenity"))
    with open(box.path("bin", "zenity"), "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/python3 -IB\nimport sys\nsys.path.insert(0, %r)\nimport realwindows\n"
                "sys.exit(realwindows.record_zenity(%r, sys.argv[1:]))\n" % (HERE, log))
    os.chmod(box.path("bin", "zenity"), 0o755)
    return log


def zenity_records(log):
    """The dialogs the wrapper recorded, in order: Dialog fields, status
    and stderr."""
    try:
        with open(log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


class Step(NamedTuple):
    """A dialog the wizard is to show, and the keys that answer it: a list of
    xdotool key names, or ("type", text) items."""
    name: str
    dialog: Dialog
    keys: list


def _answer(display, window, keys):
    # GTK now and then drops a key sent right after focusing: send the
    # answer again while the same dialog is still on screen. On a loaded
    # machine a dialog can take seconds to go; a key sent again too soon
    # would reach the next dialog, so the wait is generous.
    for attempt in range(5):
        send_keys(display, keys if attempt == 0 else [k for k in keys if k == keys[-1]])
        gone_by = time.time() + 8
        while time.time() < gone_by and window in dialog_windows(display):
            time.sleep(0.1)
        if window not in dialog_windows(display):
            return
        focus(display, window[0])


def drive(display, wizard, steps, shots_dir, deadline=180, log=print):
    """Answers the wizard's dialog windows in order, as its Steps say.

    Each window's dialog is read from its zenity process's arguments, and
    a step answers only a dialog of its kind, title and text. Progress
    windows are passed over. Any other dialog ends the answering: a
    failure (error) dialog is acknowledged with Return, its one button, so
    that the wizard ends as it would for a person; any other is left as it
    is. A screenshot of each dialog met is saved first.

    Returns (handled, stopped): the list of (name, window title,
    screenshot path, lines of text in the window) answered, and None when
    every step was, else why the answering stopped."""
    os.makedirs(shots_dir, exist_ok=True)
    seen = set(dialog_windows(display))
    handled = []
    end = time.time() + deadline
    pending = list(steps)
    while pending:
        due = pending[0]
        if wizard.poll() is not None:
            return handled, "the wizard ended (exit status %d) before the %s dialog (%s)" % (
                wizard.returncode, due.name, due.dialog)
        if time.time() >= end:
            return handled, "no %s dialog within %d s (%s)" % (due.name, deadline, due.dialog)
        shown = None
        for window in dialog_windows(display):
            if window in seen or not window[1]:  # no process id yet: looked at again
                continue
            seen.add(window)
            shown = dialog_of(window[1])
            if shown and shown.kind != "progress":
                break
            shown = None
        if shown is None:
            time.sleep(0.2)
            continue
        wid = window[0]
        time.sleep(0.6)  # let GTK finish drawing before the picture
        expected = shown == due.dialog
        shot = os.path.join(shots_dir, "%02d-%s.png" % (
            len(handled) + 1, due.name if expected else "in-place-of-" + due.name))
        focus(display, wid)
        screenshot(display, shot)
        if not expected:
            if shown.kind == "error":
                _answer(display, window, ["Return"])
            return handled, "the wizard showed %s where the %s dialog was due (%s)" % (
                shown, due.name, due.dialog)
        lines = window_text_lines(display, wid)
        _answer(display, window, due.keys)
        handled.append((due.name, shown.title, shot, lines))
        log("answered %-12s %s" % (due.name, shot))
        pending.pop(0)
    return handled, None
