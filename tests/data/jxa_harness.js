// Runs one generated dialog script under stand-ins for the globals of
// JavaScript for Automation and prints, as JSON, what it asked of the
// dialog commands, what it returned, its console output and its exit code.
// Usage: node jxa_harness.js SCRIPT SCENARIO_JSON
// The scenario: {"reply": value displayDialog returns, "choice": value
// chooseFromList returns, "throws": {"errorNumber": N, "message": "..."}}.
// With "chunks" (texts read from standard input, "" for its end) the
// script is the progress panel: Cocoa is a recording stand-in, and the
// chunks are handed to the input handler that the script registered.
"use strict";
const fs = require("fs");
const vm = require("vm");

const [scriptPath, scenarioText] = process.argv.slice(2);
const scenario = JSON.parse(scenarioText);
const calls = [];
const logs = [];
let exitCode;  // the first $.exit wins: the real one never returns

class Exit {
  constructor(code) { this.code = code; }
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
  activate() { calls.push(["activate"]); },
  displayDialog(text, options) {
    calls.push(["displayDialog", text, options]);
    return answer(scenario.reply === undefined ? {buttonReturned: "OK"} : scenario.reply);
  },
  chooseFromList(items, options) {
    calls.push(["chooseFromList", items, options]);
    return answer(scenario.choice);
  },
};
// Any Cocoa object: every property is another such object, calls and
// assignments are recorded by path.
const cocoa = [];
function cocoaObject(path) {
  return new Proxy(function () {}, {
    get(target, prop) {
      if (typeof prop === "symbol") return undefined;
      return cocoaObject(path + "." + prop);
    },
    set(target, prop, value) {
      cocoa.push(["set", path + "." + prop, value]);
      return true;
    },
    apply(target, self, args) {
      cocoa.push(["call", path, args.filter((a) => typeof a !== "function")]);
      return cocoaObject(path + "()");
    },
  });
}
let subclass;
const dollar = new Proxy({}, {
  get(target, prop) {
    if (prop === "exit") return (code) => {
      if (exitCode === undefined) exitCode = code;
      throw new Exit(code);
    };
    if (prop === "NSString") return {alloc: {initWithDataEncoding: (data) => data}};
    return cocoaObject("$." + String(prop));
  },
});
const context = vm.createContext({
  ObjC: {import() {}, registerSubclass(spec) { subclass = spec; }, unwrap(data) { return data.text; }},
  $: dollar,
  Application: {currentApplication() { return app; }},
  console: {log(m) { if (exitCode === undefined) logs.push(String(m)); }},
});
vm.runInContext(fs.readFileSync(scriptPath, "utf8"), context);
const result = {calls, logs};
try {
  result.returned = context.run();
} catch (e) {
  if (!(e instanceof Exit)) result.uncaught = String(e);
}
if (scenario.chunks && subclass) {
  const handler = subclass.methods["dataArrived:"].implementation;
  for (const text of scenario.chunks) {
    if (exitCode !== undefined) break;
    const data = {length: Buffer.byteLength(text), text};
    try {
      handler({userInfo: {objectForKey: () => data}});
    } catch (e) {
      if (!(e instanceof Exit)) result.uncaught = String(e);
    }
  }
  result.shown = cocoa.filter((r) => r[0] === "set" && r[1].endsWith(".stringValue")).map((r) => r[2]);
  result.hidden = cocoa.some((r) => r[0] === "call" && r[1].endsWith(".orderOut"));
  result.title = cocoa.filter((r) => r[0] === "set" && r[1].endsWith(".title")).map((r) => r[2]);
}
result.exit = exitCode === undefined ? 0 : exitCode;
result.standardAdditions = app.includeStandardAdditions;
process.stdout.write(JSON.stringify(result));
