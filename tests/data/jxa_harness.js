// Runs one generated dialog script under stand-ins for the globals of
// JavaScript for Automation and prints, as JSON, what it asked of the
// dialog commands, what it returned, its console output and its exit code.
// Usage: node jxa_harness.js SCRIPT SCENARIO_JSON
// The scenario: {"reply": value displayDialog returns, "choice": value
// chooseFromList returns, "throws": {"errorNumber": N, "message": "..."}}.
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
const context = vm.createContext({
  ObjC: {import() {}},
  $: {exit(code) {
    if (exitCode === undefined) exitCode = code;
    throw new Exit(code);
  }},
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
result.exit = exitCode === undefined ? 0 : exitCode;
result.standardAdditions = app.includeStandardAdditions;
process.stdout.write(JSON.stringify(result));
