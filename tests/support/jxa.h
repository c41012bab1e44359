// Runs generated osascript dialog scripts under node with the stand-ins for
// JavaScript for Automation in tests/data/jxa_harness.js, and makes
// stand-in osascript executables that do the same.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fakes.h"
#include "platform/process.h"
#include "textfill.h"

namespace tarnwick::testing {

// node, which runs the harness; a test failure when it is missing.
inline std::string jxaNode() {
  std::string node = lookPath("node");
  if (node.empty()) ADD_FAILURE() << "node is not installed (scripts/install-deps)";
  return node;
}

inline std::string jxaHarness() { return std::string(TARNWICK_TEST_DATA_DIR) + "/jxa_harness.js"; }

// What the harness reports for `script` in `scenario` (see the harness);
// {"harnessFailed": its output} when it could not run.
inline nlohmann::json runJxa(const std::string& node, const std::string& script,
                             const nlohmann::json& scenario) {
  ScopedTempDir dir;
  const std::string file = dir / "script.js";
  writeExecutable(file, script);
  ProcessResult r = runProcess({node, {jxaHarness(), file, scenario.dump()}, currentEnvironment()},
                               Capture::combined);
  if (r.err) return {{"harnessFailed", r.output}};
  return nlohmann::json::parse(r.output, nullptr, false);
}

// A stand-in osascript at `dir`/osascript that first prints `noise` on
// standard error, then runs the JavaScript it is given (on standard input,
// or after -e) the way osascript would, under the harness in `scenario`
// (with "world", stand-ins sharing it share a desktop and System Events).
// Anything else (AppleScript) prints `appleScriptAnswer`.
inline std::string writeJxaOsascript(const ScopedTempDir& dir, const std::string& node,
                                     const nlohmann::json& scenario, const std::string& noise,
                                     const std::string& appleScriptAnswer = "false") {
  constexpr const char* kStandIn = R"SH(#!/bin/bash
printf '%s' {{noise}} >&2
if [ "$1" != -l ]; then echo {{answer}}; exit 0; fi
script=$(mktemp {{dir}}/script.XXXXXX)
if [ "$3" = -e ]; then printf '%s' "$4" > "$script"; else cat > "$script"; fi
exec {{node}} {{harness}} --osascript "$script" "$(cat {{dir}}/scenario.json)"
)SH";
  const std::string path = dir / "osascript";
  writeExecutable(dir / "scenario.json", scenario.dump());
  writeExecutable(path, fillTemplate(kStandIn, {{"noise", bashWord(noise)},
                                                {"answer", bashWord(appleScriptAnswer)},
                                                {"dir", bashWord(dir.path())},
                                                {"node", bashWord(node)},
                                                {"harness", bashWord(jxaHarness())}}));
  return path;
}

// A stand-in `open` at `dir`/open for the desktop of `scenario` (its
// "world"), as the harness models it: the application named becomes the
// active one. Each call is recorded, one line, in `dir`/open.calls.
inline std::string writeJxaOpen(const ScopedTempDir& dir, const std::string& node,
                                const nlohmann::json& scenario) {
  constexpr const char* kStandIn = R"SH(#!/bin/bash
echo "open $*" >> {{calls}}
exec {{node}} {{harness}} --open "$(cat {{scenario}})" "$@"
)SH";
  const std::string path = dir / "open";
  writeExecutable(dir / "open-scenario.json", scenario.dump());
  writeExecutable(path, fillTemplate(kStandIn, {{"calls", bashWord(dir / "open.calls")},
                                                {"node", bashWord(node)},
                                                {"harness", bashWord(jxaHarness())},
                                                {"scenario", bashWord(dir / "open-scenario.json")}}));
  return path;
}

}  // namespace tarnwick::testing
