// A desktop shared by several runs of jxa_harness.js, and System Events as
// JavaScript for Automation sees it, for the macOS self-check's window
// probes. Each run is one osascript process; what it shows is kept in a
// folder (scenario "world"), so that a probe run sees the dialog another run
// shows:
//   WORLD/procs/PID.json  a process and its windows ({name, pid, windows:
//                         [{name, staticTexts}]}), while the process lives;
//   WORLD/front.json      the activation order, newest last; the frontmost
//                         process is the newest one still alive, else the
//                         scenario's application marked "front";
//   WORLD/keys/PID        what reached that process, one JSON object a
//                         line: {"key": code}, {"text": keys typed} or
//                         {"click": a button's name};
//   WORLD/typed.json      when each process last received keys;
//   WORLD/launched/PID    an application of the scenario's that was not
//                         running ("running": false) and has been opened.
//
// What is modelled, and where it comes from:
// - Reading a process's name, process id or frontmost needs no assistive
//   access; reading its windows, its UI elements or their texts, and
//   setting frontmost, do. A process's UI elements are its windows, or
//   what the scenario gives as its "uiElements".
//   Refused, System Events raises "osascript is not allowed assistive
//   access." with -25211 (github.com/sourcegraph/thyme/issues/71, reading
//   windows; github.com/jacobsalmela/tccutil/issues/3, "exists window 1")
//   or -1719 (github.com/huacnlee/PokemonGoMove/issues/8): scenario
//   "trusted": false, "refusal": the number.
// - Since OS X 10.9 that trust is per application, set in Privacy &
//   Security > Accessibility; the old global switch ("UI elements enabled")
//   no longer decides it (macosautomation.com/mavericks/guiscripting).
// - A key code System Events may not send raises "osascript is not allowed
//   to send keystrokes." (1002) (github.com/raycast/extensions/issues/10822,
//   after "key code 53"): scenario "keysRefused". Keys, typed or pressed,
//   reach the frontmost process, and there the focused element of its key
//   window: a dialog's text field only while its process is frontmost.
// - From macOS 14 activation is a request the system may decline
//   (developer.apple.com: NSApplication.activate(), "Passing control from
//   one app to another with cooperative activation"; WWDC23 "What's new in
//   AppKit": the system "considers the broader context of what the user is
//   doing", to avoid "an app switch while you are in the middle of
//   typing"): scenario "activationDeclined" leaves the active application
//   in front; "typingSeconds" declines a request while the frontmost
//   process has received keys within that many seconds; with
//   "activationDelay" (seconds) the request is granted that long after
//   the dialog's window shows (the window server orders the window in
//   before the activation reaches it), so a single look at the moment the
//   window appears sees the old application in front.
// - Activation regardless of the active application (the deprecated
//   activateIgnoringOtherApps: with YES) is granted: apps in the background
//   measured it taking the front up to macOS 26 where a request did not
//   (Sparkle pull request 2890); WWDC23 says its flag is ignored, which
//   scenario "forcedActivationDeclined" models: it is declined like a
//   request.
// - `open -a APP FILE` (and `open FOLDER`, which Finder shows) makes that
//   application active, launching it when it was not running (man open;
//   LaunchServices activates the application it opens a document in);
//   Terminal runs an executable file it opens (the notes on `open -a
//   Terminal`), which the stand-in does too.
// - CGWindowListCopyWindowInfo with kCGWindowListOptionOnScreenOnly lists
//   the windows on screen "in order from front to back", each with its
//   kCGWindowOwnerPID and kCGWindowLayer (CoreGraphics, "Window List
//   Option Constants"); it needs no assistive access. Windows here are of
//   layer 0 unless the scenario gives one.
// - When the active application quits, the one active before it comes back
//   to the front; a window whose process has ended is gone, and reading it
//   raises -1728 ("Can't get window").
// - A panel that hides on deactivation is not on screen while its
//   application is inactive (NSWindow.hidesOnDeactivate).
"use strict";
const fs = require("fs");
const path = require("path");

function sleep(seconds) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Math.max(0, seconds * 1000));
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

function readJSON(file, otherwise) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    return otherwise;
  }
}

// Written whole and renamed into place: a reader never sees half a file.
function writeJSON(file, value) {
  const tmp = file + "." + process.pid + ".tmp";
  fs.writeFileSync(tmp, JSON.stringify(value));
  fs.renameSync(tmp, file);
}

function appleError(number, message) {
  const e = new Error(message);
  e.errorNumber = number;
  return e;
}

function makeWorld(scenario) {
  const dir = scenario.world;
  const me = process.pid;
  const procsDir = path.join(dir, "procs");
  const keysDir = path.join(dir, "keys");
  const launchedDir = path.join(dir, "launched");
  const frontFile = path.join(dir, "front.json");
  const typedFile = path.join(dir, "typed.json");
  fs.mkdirSync(procsDir, {recursive: true});
  fs.mkdirSync(keysDir, {recursive: true});
  fs.mkdirSync(launchedDir, {recursive: true});
  const mine = {name: "osascript", pid: me, windows: []};
  const applications = scenario.applications || [];
  const standing = new Set(applications.map((a) => a.pid));
  const launched = (a) => a.running !== false || fs.existsSync(path.join(launchedDir, String(a.pid)));
  const runningApps = () => applications.filter(launched);
  const alive = (pid) => runningApps().some((a) => a.pid === pid) || (!standing.has(pid) && running(pid));
  let keysRead = 0;
  let activationPending = false;

  function processes() {
    const list = runningApps().map((a) => ({windows: [], ...a}));
    for (const file of fs.readdirSync(procsDir)) {
      if (!file.endsWith(".json")) continue;
      const p = readJSON(path.join(procsDir, file), null);
      if (p && alive(p.pid)) list.push(p);
    }
    if (!list.some((p) => p.pid === me)) list.push(mine);  // every run is a process
    return list;
  }
  function front() {
    const order = readJSON(frontFile, []);
    for (let i = order.length - 1; i >= 0; i--) {
      if (alive(order[i].pid) && !(order[i].at > Date.now())) return order[i];
    }
    const first = runningApps().find((a) => a.front);
    return first ? {name: first.name, pid: first.pid} : {name: "", pid: 0};
  }
  // Keys for the frontmost process, and when it last had some.
  function deliver(event) {
    const to = front();
    if (!to.pid) return;
    const typed = readJSON(typedFile, {});
    typed[to.pid] = Date.now();
    writeJSON(typedFile, typed);
    if (!standing.has(to.pid)) fs.appendFileSync(path.join(keysDir, String(to.pid)), JSON.stringify(event) + "\n");
  }
  function typingInFront() {
    const since = readJSON(typedFile, {})[front().pid];
    return since !== undefined && Date.now() - since < (scenario.typingSeconds || 0) * 1000;
  }
  function bringToFront(name, pid, at) {
    const order = readJSON(frontFile, []).filter((p) => p.pid !== pid && alive(p.pid));
    order.push(at ? {name, pid, at} : {name, pid});
    writeJSON(frontFile, order);
  }
  function publish() {
    writeJSON(path.join(procsDir, me + ".json"), mine);
  }
  function checkTrusted() {
    if (scenario.trusted === false) {
      throw appleError(scenario.refusal || -25211, "osascript is not allowed assistive access.");
    }
  }

  // A collection of processes as JXA has it: called, its elements; a
  // property called on it, that property of each; whose() filters.
  function collection(select) {
    const c = () => select().map((p) => processSpecifier(p.pid));
    c.whose = (filter) =>
      collection(() =>
        select().filter((p) =>
          Object.keys(filter).every((k) =>
            k === "frontmost" ? (front().pid === p.pid) === filter[k]
              : k === "unixId" ? p.pid === filter[k] : p[k] === filter[k])));
    // A function's own name is read-only: defined, not assigned.
    Object.defineProperty(c, "name", {value: () => select().map((p) => p.name)});
    c.unixId = () => select().map((p) => p.pid);
    return c;
  }
  function lookUp(pid) {
    const p = processes().find((q) => q.pid === pid);
    if (!p) throw appleError(-1728, "Can't get process.");
    return p;
  }
  function processSpecifier(pid) {
    const spec = {
      name: () => lookUp(pid).name,
      unixId: () => lookUp(pid).pid,
      windows: () => {
        checkTrusted();
        return lookUp(pid).windows.map((w) => windowSpecifier(pid, w.name));
      },
      uiElements: () => {
        checkTrusted();
        const p = lookUp(pid);
        return p.uiElements || p.windows.map((w) => windowSpecifier(pid, w.name));
      },
    };
    Object.defineProperty(spec, "frontmost", {
      get: () => () => front().pid === lookUp(pid).pid,
      set: (value) => {
        checkTrusted();
        if (value) bringToFront(lookUp(pid).name, pid);
      },
    });
    return spec;
  }
  function windowSpecifier(pid, name) {
    const find = () => {
      checkTrusted();
      const w = processes().find((q) => q.pid === pid);
      const win = w && w.windows.find((x) => x.name === name);
      if (!win) throw appleError(-1728, "Can't get window.");
      return win;
    };
    const texts = () => find().staticTexts || [];
    // Its UI elements: the static texts, a dialog's text field (focused
    // while its process is frontmost: the key window's first responder)
    // and its buttons, which a click presses.
    const contents = () => {
      const win = find();
      const out = texts().map((t) => ({role: () => "AXStaticText", subrole: () => null,
                                       name: () => null, value: () => t}));
      if (win.field) {
        const field = {role: () => "AXTextField", subrole: () => (win.field === "secure" ? "AXSecureTextField" : null),
                       name: () => null, value: () => ""};
        Object.defineProperty(field, "focused", {
          get: () => () => front().pid === pid,
          set: () => checkTrusted(),
        });
        out.push(field);
      }
      for (const b of win.buttons || []) {
        out.push({role: () => "AXButton", subrole: () => null, name: () => b, value: () => null,
                  click: () => {
                    checkTrusted();
                    fs.appendFileSync(path.join(keysDir, String(pid)), JSON.stringify({click: b}) + "\n");
                  }});
      }
      return out;
    };
    return {name: () => find().name, staticTexts: {value: texts}, entireContents: contents};
  }

  const systemEvents = {
    processes: collection(processes),
    keyCode(code) {
      checkTrusted();
      if (scenario.keysRefused) {
        throw appleError(1002, "osascript is not allowed to send keystrokes.");
      }
      deliver({key: code});
    },
    // "keystrokeSeconds": how long System Events takes to answer once the
    // keys went.
    keystroke(text) {
      checkTrusted();
      if (scenario.keysRefused) {
        throw appleError(1002, "osascript is not allowed to send keystrokes.");
      }
      deliver({text: String(text)});
      sleep(scenario.keystrokeSeconds || 0);
    },
  };

  // The windows on screen, front to back: the frontmost process's first,
  // then by the order in which processes were last active.
  function windowList() {
    const order = readJSON(frontFile, []).map((p) => p.pid);
    const rank = (p) => (p.pid === front().pid ? -1 : order.length - order.lastIndexOf(p.pid));
    const list = [];
    for (const p of processes().sort((a, b) => rank(a) - rank(b))) {
      for (const w of p.windows || []) {
        list.push({kCGWindowOwnerPID: p.pid, kCGWindowOwnerName: p.name,
                   kCGWindowLayer: w.layer || 0, kCGWindowNumber: list.length + 1});
      }
    }
    return list;
  }

  return {
    systemEvents,
    sleep,
    // This process asks to be the active application; `forced`, regardless
    // of the active one.
    activate(forced) {
      if (forced ? scenario.forcedActivationDeclined : scenario.activationDeclined || typingInFront()) {
        return;
      }
      if (scenario.activationDelay) activationPending = true;
      else bringToFront("osascript", me);
    },
    isFront: () => front().pid === me,
    // This process's windows: [{name, staticTexts}].
    show(windows) {
      mine.windows = windows;
      publish();
      if (activationPending && windows.length) {
        activationPending = false;
        bringToFront("osascript", me, Date.now() + scenario.activationDelay * 1000);
      }
    },
    // What next reached this process ({key}, {text} or {click}), waiting
    // for it until `deadline` (epoch ms; none: forever); null after it.
    nextKey(deadline) {
      for (;;) {
        let lines = [];
        try {
          lines = fs.readFileSync(path.join(keysDir, String(me)), "utf8").split("\n");
        } catch (e) {
          // nothing pressed yet
        }
        if (lines.length - 1 > keysRead) return JSON.parse(lines[keysRead++]);
        if (deadline !== undefined && Date.now() >= deadline) return null;
        sleep(0.05);
      }
    },
    windowList,
    // `open`: the application named becomes active, launched when it was
    // not running; false when the scenario has no such application.
    open(name) {
      const app = applications.find((a) => a.name === name);
      if (!app) return false;
      fs.writeFileSync(path.join(launchedDir, String(app.pid)), "");
      bringToFront(app.name, app.pid);
      return true;
    },
  };
}

module.exports = {makeWorld};
