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

// shellcheck on `script`, with the verdict of Debian's 0.9.0 from the
// macOS job's Homebrew 0.10 or 0.11 too (shellcheck's CHANGELOG.md, v0.10.0
// and v0.11.0): no rc file of the machine's, the default severity (SC2086's
// quoting advice is info), and without SC2331 (style: -e over a unary -a),
// the one check they add below warning that 0.9.0 has no counterpart for.
// SC2329 (a function never invoked) is 0.9.0's SC2317 for functions under a
// code of its own, so it stays on; so do the warnings and errors they add:
// SC2324 (x+=1), SC2325/SC2326 (! in pipelines), SC2327/SC2328 (output
// redirected out of $(...)), SC2332 ([ ! -o opt ]), and the sh-only
// SC3012-SC3017 and SC3062. 0.11.0 passes every script checked today.
// `excluded` adds the caller's own codes (",SC2162").
inline ProcessResult shellcheck(const std::string& script, const std::string& excluded = "") {
  return runTool({"shellcheck", "--norc", "--exclude=SC2331" + excluded, script});
}

}  // namespace tarnwick::testing
