// Runs one generated dialog script under stand-ins for the globals of
// JavaScript for Automation.
//
//   node jxa_harness.js SCRIPT SCENARIO_JSON
//     prints, as JSON, what the script asked of the dialog commands and of
//     Cocoa, what it returned, its console output and its exit code;
//   node jxa_harness.js --osascript SCRIPT SCENARIO_JSON [ARG...]
//     behaves like osascript instead (the ARGs are run's argv): the returned value and a line break
//     on standard output, console.log on standard error, the script's exit
//     code (an uncaught error: a message and status 1), and the progress
//     panel reads the real standard input;
//   node jxa_harness.js --open SCENARIO_JSON [-a APP] PATH
//     behaves like `open` on the scenario's shared desktop: APP (Finder for
//     a folder) becomes the active application, and Terminal runs PATH.
//
// Scenario: {"reply": what displayDialog returns, "choice": what
// chooseFromList returns, "throws": {"errorNumber": N, "message": "..."}};
// for the progress panel "chunks" (the reads, "" for end of input),
// "endAs" ("empty" or "nil": how end of input arrives) and "lengthAs"
// ("number" or "string": how the bridge hands NSData.length back), and
// "eventsThrow" (the bridge refuses to fetch events); "windowListMissing"
// (the bridge has no CGWindowListCopyWindowInfo).
// With "world" (a folder), runs share a desktop and System Events as
// tests/data/jxa_system_events.js models them: a dialog stays on screen for
// its give-up time, a list dialog until a key reaches it, the panel while
// it runs; "patch" ([[from, to], ...]) changes the script first, the way a
// faulty build of it would read.
//
// The Cocoa stand-ins model what AppKit is documented to do, not what the
// scripts expect (sources in dialog_osascript_panel_test.cc): an NSPanel starts
// with hidesOnDeactivate true and is hidden when another application
// becomes active (Terminal does, right after the panel opens); activating
// calls (activateIgnoringOtherApps, activate, NSApplication's run and
// finishLaunching) and taking the key window are recorded; a read armed
// after end of input is answered with end of input again, as NSFileHandle
// does, and the run loop delivers one read completion per slice.
"use strict";
const fs = require("fs");
const vm = require("vm");

let args = process.argv.slice(2);
if (args[0] === "--open") {
  const world = require("./jxa_system_events.js").makeWorld(JSON.parse(args[1]));
  const named = args[2] === "-a";
  const app = named ? args[3] : "Finder";
  const target = named ? args[4] : args[2];
  if (!world.open(app)) {
    process.stderr.write("Unable to find application named '" + app + "'\n");
    process.exit(1);
  }
  if (app === "Terminal" && target) {
    require("child_process").spawn(target, [], {detached: true, stdio: "ignore"}).unref();
  }
  process.exit(0);
}
const asOsascript = args[0] === "--osascript";
if (asOsascript) args = args.slice(1);
const [scriptPath, scenarioText, ...scriptArgs] = args;
const scenario = JSON.parse(scenarioText || "{}");
const world = scenario.world ? require("./jxa_system_events.js").makeWorld(scenario) : null;
const calls = [];
const logs = [];
let exitCode;  // the first $.exit wins: the real one never returns

class Exit {
  constructor(code) { this.code = code; }
}
// Thrown from the run loop when nothing more will come: the script would
// run on forever.
class StillRunning {
  constructor() { cocoa.stillRunning = true; }
}

function answer(value) {
  if (scenario.throws) {
    const e = new Error(scenario.throws.message);
    e.errorNumber = scenario.throws.errorNumber;
    throw e;
  }
  return value;
}
const app = {
  includeStandardAdditions: false,
  activate() {
    calls.push(["activate"]);
    if (world) world.activate();
  },
  displayDialog(text, options) {
    calls.push(["displayDialog", text, options]);
    if (scenario.reply !== undefined) return answer(scenario.reply);
    if (world && options && options.givingUpAfter) return shownUntilAnswered(text, options);
    // "giving up after": the dialog closes by itself, nothing pressed.
    if (options && options.givingUpAfter) {
      return answer({buttonReturned: "", gaveUp: true, textReturned: ""});
    }
    return answer({buttonReturned: "OK"});
  },
  chooseFromList(items, options) {
    calls.push(["chooseFromList", items, options]);
    if (world && scenario.choice === undefined) {
      // Escape is the Cancel button; Return confirms, nothing chosen.
      world.show([{name: (options && options.withTitle) || "", staticTexts: [options && options.withPrompt]}]);
      for (;;) {
        const got = world.nextKey();
        if (got.key === 53 || got.key === 36) {
          world.show([]);
          return got.key === 53 ? false : [];
        }
      }
    }
    return answer(scenario.choice);
  },
};

// A dialog on the shared desktop, until its give-up time: keys typed into
// it go into its text field, Return or its default button answers it,
// Escape or its cancel button cancels it (-128).
function shownUntilAnswered(text, options) {
  const buttons = options.buttons || ["Cancel", "OK"];
  const cancel = options.cancelButton ? buttons[options.cancelButton - 1]
                                      : options.buttons ? null : "Cancel";
  const field = options.defaultAnswer === undefined ? null : options.hiddenAnswer ? "secure" : "plain";
  world.show([{name: options.withTitle || "", staticTexts: [text], field, buttons}]);
  const deadline = Date.now() + options.givingUpAfter * 1000;
  let typed = "";
  for (;;) {
    const got = world.nextKey(deadline);
    if (!got) break;
    if (got.text !== undefined && field) typed += got.text;
    const cancelled = got.key === 53 || (got.click !== undefined && got.click === cancel);
    if (cancelled || got.key === 36 || got.click !== undefined) {
      world.show([]);
      if (cancelled) {
        const e = new Error("User canceled.");
        e.errorNumber = -128;
        throw e;
      }
      return {buttonReturned: got.click || buttons[(options.defaultButton || buttons.length) - 1],
              gaveUp: false, textReturned: typed};
    }
  }
  world.show([]);
  return {buttonReturned: "", gaveUp: true, textReturned: typed};
}

// ---- Cocoa ----
const cocoa = {
  activations: [],  // anything that activates osascript or takes the keyboard
  shown: [],        // each text the label was given
  subclassRegistered: false,
  readAfterEnd: false,
  hiddenByDeactivation: false,
  slices: [],
  eventMask: null,
  eventMode: null,
  activationPolicy: null,
  panel: null,
  label: null,
  stillRunning: false,
};
const nil = {isNil() { return true; }};
// A number the way the bridge reads one; an unmodelled constant is none.
function num(v) {
  try {
    return Number(v);
  } catch (e) {
    return NaN;
  }
}

// Any other Cocoa object: every property is another such object, calls are
// recorded by path. Unmodelled constants are such objects, not numbers.
const generic = [];
function genericObject(path) {
  return new Proxy(function () {}, {
    get(target, prop) {
      if (typeof prop === "symbol") return undefined;
      if (prop === "isNil") return () => false;
      return genericObject(path + "." + prop);
    },
    set(target, prop, value) {
      generic.push(["set", path + "." + prop, value]);
      return true;
    },
    apply(target, self, callArgs) {
      generic.push(["call", path, callArgs.filter((a) => typeof a !== "function")]);
      return genericObject(path + "()");
    },
  });
}

// The panel on the shared desktop: on screen when ordered front, unless it
// hides on deactivation and osascript is not the active application.
function showPanel() {
  if (!world) return;
  const p = cocoa.panel;
  const onScreen = p && p.visible && !(p.hidesOnDeactivate && !world.isFront());
  world.show(onScreen ? [{name: String(p.title), staticTexts: [cocoa.label ? String(cocoa.label.text) : ""]}] : []);
}
// `forced`: regardless of the active application (activateIgnoringOtherApps
// with true); otherwise a request (activate, and what NSApplication's run
// and finishLaunching ask).
function activates(what, forced) {
  cocoa.activations.push(what);
  if (world) world.activate(forced);
  showPanel();
}

class Panel {
  constructor(rect, styleMask) {
    this.frame = rect;
    this.styleMask = num(styleMask);
    this.hidesOnDeactivate = true;  // NSPanel's default; NSWindow's is false
    this.becomesKeyOnlyIfNeeded = false;
    this.floatingPanel = false;
    this.level = 0;
    this.collectionBehavior = 0;
    this.title = "";
    this.visible = false;
    this.key = false;
    this.orderedOut = false;
    this.contentView = {addSubview() {}};
  }
  get center() { return undefined; }
  get orderFrontRegardless() {
    this.visible = true;  // key and main window unchanged
    showPanel();
    return undefined;
  }
  orderFront() {
    this.visible = true;
    showPanel();
  }
  makeKeyAndOrderFront() {
    this.visible = true;
    this.key = true;
    cocoa.activations.push("makeKeyAndOrderFront");
  }
  get makeKeyWindow() {
    this.key = true;
    cocoa.activations.push("makeKeyWindow");
    return undefined;
  }
  orderOut() {
    this.visible = false;
    this.orderedOut = true;
    showPanel();
  }
}
class Label {
  constructor(text, wraps) {
    this.wraps = wraps;
    this.selectable = wraps;  // wrappingLabelWithString: "selectable text"
    this.frame = null;
    this.text = text;
  }
  get stringValue() { return this.text; }
  set stringValue(v) {
    this.text = v;
    cocoa.shown.push(v);
    if (this === cocoa.label) showPanel();
  }
}

// Standard input: the chunks of the scenario, or the real standard input.
let chunkIndex = 0;
let ended = false;
let readsAfterEnd = 0;
function nextChunk() {
  if (asOsascript) {
    const buf = Buffer.alloc(65536);
    let n;
    for (;;) {
      try {
        n = fs.readSync(0, buf, 0, buf.length, null);
        break;
      } catch (e) {
        if (e.code !== "EAGAIN") throw e;
      }
    }
    return buf.subarray(0, n).toString("latin1");
  }
  if (!scenario.chunks || chunkIndex >= scenario.chunks.length) return null;  // nothing more yet
  return scenario.chunks[chunkIndex++];
}
function dataObject(text) {
  if (text === "" && scenario.endAs === "nil") return nil;
  const length = Buffer.byteLength(text, "latin1");
  return {
    isNil() { return false; },
    length: scenario.lengthAs === "string" ? String(length) : length,
    text,
  };
}
const input = {armed: false};
// All of standard input at once, as NSFileHandle's readDataToEndOfFile gives it.
Object.defineProperty(input, "readDataToEndOfFile", {
  get() {
    return dataObject(asOsascript ? fs.readFileSync(0).toString("latin1") : (scenario.stdin || ""));
  },
});
Object.defineProperty(input, "readInBackgroundAndNotify", {
  get() {
    if (ended) cocoa.readAfterEnd = true;
    input.armed = true;
    return undefined;
  },
});
const readObservers = [];
let deactivated = false;
let idleSlices = 0;
// One pass of the run loop: another application becomes active (the
// first time), and an armed read completes if there is something to read.
function runLoopSlice() {
  if (!deactivated && !world) {
    deactivated = true;
    if (cocoa.panel && cocoa.panel.hidesOnDeactivate && cocoa.panel.visible) {
      cocoa.panel.visible = false;
      cocoa.hiddenByDeactivation = true;
    }
  }
  if (!input.armed) {
    if (++idleSlices > 50) throw new StillRunning();
    return;
  }
  let text;
  if (ended) {
    if (++readsAfterEnd > 50) throw new StillRunning();
    text = "";
  } else {
    text = nextChunk();
    if (text === null) {
      if (++idleSlices > 50) throw new StillRunning();
      return;
    }
  }
  if (text === "") ended = true;
  input.armed = false;
  const data = dataObject(text);
  const note = {
    userInfo: {objectForKey(key) { return key === "NSFileHandleNotificationDataItem" ? data : nil; }},
  };
  for (const observer of readObservers) observer(note);
}

const classes = {
  NSApplication: {
    sharedApplication: {
      setActivationPolicy(policy) {
        cocoa.activationPolicy = num(policy);
        calls.push(["setActivationPolicy", num(policy)]);
      },
      activateIgnoringOtherApps(flag) {
        calls.push(["activateIgnoringOtherApps", flag]);
        activates("activateIgnoringOtherApps(" + flag + ")", flag === true);
      },
      get activate() {
        activates("activate");
        return undefined;
      },
      get finishLaunching() {
        activates("finishLaunching");
        return undefined;
      },
      get run() {
        cocoa.activations.push("run");  // calls finishLaunching, which activates
        for (;;) runLoopSlice();
      },
      nextEventMatchingMaskUntilDateInModeDequeue(mask, date, mode) {
        if (scenario.eventsThrow) throw new Error("-[NSApplication nextEventMatchingMask:...]: bad argument");
        cocoa.eventMask = mask;
        cocoa.eventMode = mode;
        return nil;
      },
      sendEvent() {},
    },
  },
  NSPanel: {
    alloc: {
      initWithContentRectStyleMaskBackingDefer(rect, styleMask) {
        cocoa.panel = new Panel(rect, styleMask);
        return cocoa.panel;
      },
    },
  },
  NSTextField: {
    wrappingLabelWithString(text) { return (cocoa.label = new Label(text, true)); },
    labelWithString(text) { return (cocoa.label = new Label(text, false)); },
  },
  NSFileHandle: {fileHandleWithStandardInput: input},
  NSProcessInfo: {processInfo: {processIdentifier: process.pid}},
  NSNotificationCenter: {
    defaultCenter: {
      addObserverForNameObjectQueueUsingBlock(name, object, queue, block) {
        if (name === "NSFileHandleReadCompletionNotification" && object === input) {
          readObservers.push(block);
        }
        return {};
      },
      addObserverSelectorNameObject(observer, selector, name, object) {
        if (name === "NSFileHandleReadCompletionNotification" && object === input) {
          readObservers.push((note) => observer[selector](note));
        }
      },
    },
  },
  NSRunLoop: {
    currentRunLoop: {
      runUntilDate(date) {
        cocoa.slices.push(date.interval);
        runLoopSlice();
      },
    },
  },
  NSDate: {
    dateWithTimeIntervalSinceNow(seconds) { return {interval: Number(seconds)}; },
    distantPast: {interval: -Infinity},
    distantFuture: {interval: Infinity},
  },
  NSString: {alloc: {initWithDataEncoding(data) { return {text: data.text}; }}},
  NSMakeRect(x, y, width, height) { return {x, y, width, height}; },
  NSFileHandleReadCompletionNotification: "NSFileHandleReadCompletionNotification",
  NSFileHandleNotificationDataItem: "NSFileHandleNotificationDataItem",
  NSDefaultRunLoopMode: "kCFRunLoopDefaultMode",
  NSUTF8StringEncoding: 4,
  // The list as a CFArrayRef, which only ObjC.castRefToObject makes an
  // object of.
  CGWindowListCopyWindowInfo(option, relativeTo) {
    return {cfArray: world ? world.windowList() : []};
  },
};
// A bridge that does not know the function ("windowListMissing") answers
// with one of its generic objects, as for any name it lacks.
if (scenario.windowListMissing) delete classes.CGWindowListCopyWindowInfo;

const dollar = new Proxy(function () {}, {
  get(target, prop) {
    if (prop === "exit") return (code) => {
      // Once the run is cut short, the script's own catch does not count.
      if (exitCode === undefined && !cocoa.stillRunning) exitCode = code;
      throw new Exit(code);
    };
    if (Object.prototype.hasOwnProperty.call(classes, prop)) return classes[prop];
    return genericObject("$." + String(prop));
  },
  apply() { return nil; },
});
const ObjC = {
  import() {},
  registerSubclass(spec) {
    cocoa.subclassRegistered = true;
    classes[spec.name] = {
      alloc: {
        get init() {
          const instance = {};
          for (const [selector, method] of Object.entries(spec.methods || {})) {
            instance[selector] = method.implementation;
          }
          return instance;
        },
      },
    };
  },
  unwrap(value) { return value && value.text !== undefined ? value.text : value; },
  castRefToObject(ref) { return ref && Array.isArray(ref.cfArray) ? {nsArray: ref.cfArray} : ref; },
  deepUnwrap(value) {
    return value && Array.isArray(value.nsArray) ? JSON.parse(JSON.stringify(value.nsArray)) : value;
  },
};

// Application("System Events") exists only on a shared desktop. Every
// application a script addresses by name is recorded.
function Application(name) {
  calls.push(["Application", String(name)]);
  if (world && name === "System Events") return world.systemEvents;
  throw new Error("no application " + name + " here");
}
Application.currentApplication = () => app;

const context = vm.createContext({
  ObjC,
  $: dollar,
  Application,
  delay(seconds) { (world ? world.sleep : () => {})(Number(seconds)); },
  console: {
    log(m) {
      if (exitCode !== undefined || cocoa.stillRunning) return;
      if (asOsascript) process.stderr.write(String(m) + "\n");
      else logs.push(String(m));
    },
  },
});

const result = {calls, logs};
let uncaught;
try {
  let source = fs.readFileSync(scriptPath, "utf8");
  for (const [from, to] of scenario.patch || []) source = source.split(from).join(to);
  vm.runInContext(source, context, {filename: scriptPath});
  result.returned = context.run(scriptArgs);
} catch (e) {
  if (!(e instanceof StillRunning) && !(e instanceof Exit)) uncaught = e;
}
if (uncaught) result.uncaught = String(uncaught);
// null: still running when the run was cut short.
result.exit = cocoa.stillRunning ? null : exitCode === undefined ? (uncaught ? 1 : 0) : exitCode;
result.standardAdditions = app.includeStandardAdditions;
if (cocoa.panel || cocoa.subclassRegistered) {
  const p = cocoa.panel;
  result.cocoa = {
    activations: cocoa.activations,
    activationPolicy: cocoa.activationPolicy,
    subclassRegistered: cocoa.subclassRegistered,
    shown: cocoa.shown,
    ended,
    readAfterEnd: cocoa.readAfterEnd,
    stillRunning: cocoa.stillRunning,
    hiddenByDeactivation: cocoa.hiddenByDeactivation,
    longestSlice: Math.max(...cocoa.slices, 0),
    eventMask: cocoa.eventMask,
    eventMode: cocoa.eventMode,
    panel: p && {
      frame: p.frame,
      styleMask: p.styleMask,
      hidesOnDeactivate: p.hidesOnDeactivate,
      becomesKeyOnlyIfNeeded: p.becomesKeyOnlyIfNeeded,
      level: num(p.level),
      collectionBehavior: num(p.collectionBehavior),
      title: p.title,
      key: p.key,
      visible: p.visible,
      orderedOut: p.orderedOut,
    },
    label: cocoa.label && {
      wraps: cocoa.label.wraps,
      selectable: cocoa.label.selectable,
      frame: cocoa.label.frame,
    },
  };
}

if (asOsascript) {
  if (uncaught) {
    const number = uncaught.errorNumber !== undefined ? uncaught.errorNumber : -2700;
    process.stderr.write("execution error: " + String(uncaught) + " (" + number + ")\n");
  } else if (exitCode === undefined && result.returned !== undefined) {
    process.stdout.write(String(result.returned) + "\n");
  }
  process.exitCode = result.exit;
} else {
  process.stdout.write(JSON.stringify(result));
}
