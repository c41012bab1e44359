// Runs an outside tool (bash, node, shellcheck, xmllint, plistutil) found on
// PATH, for tests that check generated files with the programs that read
// them.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnwick::testing {

// `argv[0]` looked up on PATH; the rest are its arguments. `extraEnv`
// entries (NAME=value) are added to the test's own environment. A missing
// tool reads as a failure naming it.
inline ProcessResult runTool(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extraEnv = {},
                             Capture capture = Capture::combined) {
  const std::string path = lookPath(argv.at(0));
  if (path.empty()) return {"", Error(argv[0] + " not found on PATH")};
  std::vector<std::string> env = currentEnvironment();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return runProcess({path, {argv.begin() + 1, argv.end()}, env}, capture);
}

// GNU's timeout, which ends a command and every process it started: Debian
// has it as timeout, Homebrew's coreutils on a Mac as gtimeout (macOS has
// none of its own). "" when neither is installed.
inline std::string gnuTimeout() {
  const std::string path = lookPath("timeout");
  return path.empty() ? lookPath("gtimeout") : path;
}

}  // namespace tarnwick::testing
