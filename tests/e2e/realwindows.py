"""Real zenity windows: an Xvfb display, and a driver that answers each
dialog window of the wizard with keys through xdotool and saves a
screenshot of it first."""

import os
import shutil
import subprocess
import time


def missing_tools():
    return [t for t in ("Xvfb", "xdotool", "import", "zenity") if not shutil.which(t)]


def _lock_owner(n):
    try:
        with open("/tmp/.X%d-lock" % n, encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class Xvfb:
    """A virtual X display for the length of a with-block."""

    def __init__(self):
        self.proc = None
        self.display = None

    def __enter__(self):
        for n in range(91, 140):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            # -r: no key repeat. A key that xdotool presses and releases a
            # moment later is otherwise repeated when the machine stalls in
            # between (after 660 ms), and the repeats answer the next dialogs.
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-r"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):
                # Ours only when the lock names our server: a test that picked
                # the same free display a moment earlier owns the socket, and
                # its server goes when that test ends.
                if os.path.exists("/tmp/.X11-unix/X%d" % n) and _lock_owner(n) == proc.pid:
                    self.proc, self.display = proc, ":%d" % n
                    return self
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
            proc.kill()
            proc.wait()
        raise RuntimeError("could not start Xvfb")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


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


def drive(display, wizard, steps, shots_dir, deadline=180, log=print):
    """Answers the wizard's dialog windows in order.

    steps: a list of (name, title, keys); a window whose title is in
    `skip_titles` (progress windows) is photographed but not answered.
    keys: a list of xdotool key names, or ("type", text) items.
    Returns the list of (name, window title, screenshot path, lines of text
    in the window) handled."""
    os.makedirs(shots_dir, exist_ok=True)
    seen = set(dialog_windows(display))
    handled = []
    end = time.time() + deadline
    pending = list(steps)
    while pending and time.time() < end and wizard.poll() is None:
        fresh = [w for w in dialog_windows(display) if w not in seen]
        if not fresh:
            time.sleep(0.2)
            continue
        window = fresh[-1]
        seen.update(fresh)
        wid = window[0]
        title = window_name(display, wid)
        name, want_title, keys = pending[0]
        if want_title is not None and title != want_title:
            log("skipping window %r" % title)
            continue
        time.sleep(0.6)  # let GTK finish drawing before the picture
        shot = os.path.join(shots_dir, "%02d-%s.png" % (len(handled) + 1, name))
        focus(display, wid)
        screenshot(display, shot)
        lines = window_text_lines(display, wid)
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
                break
            focus(display, wid)
        handled.append((name, title, shot, lines))
        log("answered %-10s %s" % (name, shot))
        pending.pop(0)
    return handled
