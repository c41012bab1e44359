// System Events for the macOS end-to-end driver (macsystem.py): one
// command per run, its answer printed as JSON. Windows are found by their
// process id and title, buttons by their name, rows by their text; nothing
// by position on the screen.
//
//   windows NAME...              [{process, pid, frontmost, titles}]
//   describe PID TITLE           {title, role, subrole, frame, elements, rows}
//   press PID TITLE BUTTON
//   type PID TITLE BUTTON        standard input typed into the window's
//                                text field, then BUTTON pressed
//   pick PID TITLE ROW BUTTON
//   trusted                      a call that needs assistive access:
//                                {frontmost, process, elements}
//
// press, type and pick answer what a person would have met before the
// driver acted: {frontmost, frontmostPid, fieldFocused}, the frontmost
// process and whether the window's text field had the focus (null without
// one). type then makes the dialog frontmost and focuses its field, which
// a person never needs to do, so those two facts are read first.
//
// A secure text field's value is never read, so no key reaches a log.
ObjC.import("Foundation");

function get(obj, prop) {
  try {
    return obj[prop]();
  } catch (e) {
    return null;
  }
}

function text(v) {
  return typeof v === "string" ? v : null;
}

function processOf(se, pid) {
  var found = se.processes.whose({unixId: Number(pid)})();
  if (found.length === 0) throw new Error("no process " + pid);
  return found[0];
}

function windowOf(proc, title) {
  var windows = proc.windows();
  for (var i = 0; i < windows.length; i++) {
    if (get(windows[i], "name") === title) return windows[i];
  }
  throw new Error("process has no window titled " + JSON.stringify(title));
}

function elementsOf(w, role) {
  return w.entireContents().filter(function (e) { return get(e, "role") === role; });
}

function press(w, name) {
  var buttons = elementsOf(w, "AXButton").filter(function (b) { return get(b, "name") === name; });
  if (buttons.length !== 1) {
    throw new Error(buttons.length + " buttons named " + JSON.stringify(name));
  }
  buttons[0].click();
}

function rowTexts(row) {
  var out = [];
  row.entireContents().forEach(function (e) {
    var role = get(e, "role");
    if (role === "AXStaticText" || role === "AXTextField") {
      var v = text(get(e, "value")) || text(get(e, "name"));
      if (v) out.push(v);
    }
  });
  return out;
}

// The window's frame, x y width height in points from the top left of the
// main screen: System Events' position and size, as screencapture -R takes
// a rectangle.
function frameOf(w) {
  var at = get(w, "position"), size = get(w, "size");
  return at && size ? [at[0], at[1], size[0], size[1]] : null;
}

function describe(w) {
  var d = {title: text(get(w, "name")), role: get(w, "role"), subrole: get(w, "subrole"),
           frame: frameOf(w), elements: [], rows: []};
  w.entireContents().forEach(function (e) {
    var item = {role: get(e, "role"), subrole: get(e, "subrole"), name: text(get(e, "name")),
                description: text(get(e, "description"))};
    if (item.subrole !== "AXSecureTextField") item.value = text(get(e, "value"));
    d.elements.push(item);
    if (item.role === "AXRow") d.rows.push(rowTexts(e));
  });
  return d;
}

function before(se, w) {
  var front = se.processes.whose({frontmost: true})();
  var fields = elementsOf(w, "AXTextField");
  return {frontmost: front.length ? front[0].name() : null,
          frontmostPid: front.length ? front[0].unixId() : 0,
          fieldFocused: fields.length === 1 ? get(fields[0], "focused") : null};
}

function readStandardInput() {
  var data = $.NSFileHandle.fileHandleWithStandardInput.readDataToEndOfFile;
  return ObjC.unwrap($.NSString.alloc.initWithDataEncoding(data, $.NSUTF8StringEncoding));
}

function run(argv) {
  var se = Application("System Events");
  var cmd = argv[0];
  if (cmd === "windows") {
    var out = [];
    argv.slice(1).forEach(function (name) {
      se.processes.whose({name: name})().forEach(function (p) {
        try {
          out.push({process: name, pid: p.unixId(), frontmost: p.frontmost(),
                    titles: p.windows.name().map(function (t) { return t === null ? "" : String(t); })});
        } catch (e) {
          // the process ended while we looked
        }
      });
    });
    return JSON.stringify(out);
  }
  if (cmd === "trusted") {
    // Reading a process's name or whether it is frontmost needs no
    // assistive access; reading its UI elements does. A desktop may have
    // nothing frontmost (every application hidden or quit); the Dock runs
    // in every login session (launchd starts it again when it ends), so
    // its UI elements are read then.
    var front = se.processes.whose({frontmost: true})();
    var proc = front.length ? front[0] : se.processes.whose({name: "Dock"})()[0];
    if (!proc) throw new Error("nothing is frontmost, and no Dock process");
    return JSON.stringify({frontmost: front.length ? front[0].name() : null, process: proc.name(),
                           elements: proc.uiElements().length});
  }
  var proc = processOf(se, argv[1]);
  var w = windowOf(proc, argv[2]);
  if (cmd === "describe") return JSON.stringify(describe(w));
  var seen = before(se, w);
  if (cmd === "press") {
    press(w, argv[3]);
    return JSON.stringify(seen);
  }
  if (cmd === "type") {
    var secret = readStandardInput();
    var fields = elementsOf(w, "AXTextField");
    if (fields.length !== 1) throw new Error(fields.length + " text fields");
    proc.frontmost = true;
    fields[0].focused = true;
    delay(0.3);
    se.keystroke(secret);
    delay(0.3);
    press(w, argv[3]);
    return JSON.stringify(seen);
  }
  if (cmd === "pick") {
    var rows = elementsOf(w, "AXRow").filter(function (r) {
      return rowTexts(r).indexOf(argv[3]) >= 0;
    });
    if (rows.length !== 1) throw new Error(rows.length + " rows show " + JSON.stringify(argv[3]));
    rows[0].selected = true;
    delay(0.2);
    if (!rows[0].selected()) throw new Error("the row did not become selected");
    press(w, argv[4]);
    return JSON.stringify(seen);
  }
  throw new Error("unknown command " + cmd);
}
