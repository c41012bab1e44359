// The macOS dialog self-check (scripts/mac-selfcheck and
// tools/mac_selfcheck.cc) where there is no Mac: its shell passes
// shellcheck, the scripts it runs parse and run under the JXA stand-ins,
// and against stand-in osascript executables it reports one line per check
// and fails when a check fails. What only a Mac shows is what it is for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "platform/dialog_osascript.h"
#include "platform/process.h"
#include "support/jxa.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeExecutable;

const std::string kScript = std::string(TARNWICK_SOURCE_DIR) + "/scripts/mac-selfcheck";
const std::string kTool = std::string(TARNWICK_BINARY_DIR) + "/tarnwick_mac_selfcheck";

TEST(MacSelfcheck, ShellPassesShellcheck) {
  ProcessResult lint = testing::runTool({"shellcheck", kScript});
  EXPECT_FALSE(lint.err) << lint.output;
}

TEST(MacSelfcheck, ItsScriptsParseAndGiveUp) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  ScopedTempDir dir;
  ProcessResult wrote =
      runProcess({kTool, {"--write-scripts", dir.path(), "--give-up", "3"}, {}}, Capture::combined);
  ASSERT_FALSE(wrote.err) << wrote.output;
  struct Case {
    const char* file;
    json scenario;
    bool givesUp;
  } cases[] = {
      {"question.js", json::object(), true},
      {"information.js", json::object(), true},
      {"error.js", json::object(), true},
      {"entry.js", json::object(), true},
      {"list.js", {{"choice", json::array()}}, false},
      {"progress.js", {{"chunks", {""}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string script = readFile(dir / c.file);
    ASSERT_FALSE(script.empty());
    ProcessResult checked = runProcess({node, {"--check", dir / c.file}, {}}, Capture::combined);
    EXPECT_FALSE(checked.err) << checked.output;
    json got = testing::runJxa(node, script, c.scenario);
    EXPECT_EQ(got["exit"], 0) << got.dump();
    if (c.givesUp) {
      ASSERT_EQ(got["calls"].size(), 2u) << got.dump();
      EXPECT_EQ(got["calls"][1][2]["givingUpAfter"], 3);
    }
  }
}

// Runs scripts/mac-selfcheck with the built self-check and `osascript`.
ProcessResult runSelfcheck(const std::string& osascript) {
  std::vector<std::string> env = currentEnvironment();
  env.push_back("TARNWICK_OSASCRIPT=" + osascript);
  env.push_back("TARNWICK_SELFCHECK_TOOL=" + kTool);
  return runProcess({"/bin/bash", {kScript}, env}, Capture::stdoutOnly);
}

TEST(MacSelfcheck, ReportsEveryCheckAndFailsWhenOneFails) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  const std::string noise = "osascript[88:1201] warning: scripting addition\n";
  const std::string skipList = "skip list: System Events may not press keys here";
  const std::string descriptors = "ok   child descriptors: none of the wizard's reached the child";
  struct Case {
    const char* name;
    std::string standIn;  // bash body; "" for the JXA stand-ins
    bool passes;
    std::vector<std::string> lines;  // each begins a line of the output, in order
  } cases[] = {
      {"dialogs that work",
       "",
       true,
       {descriptors, "ok   question: closed by itself", "ok   information: closed by itself",
        "ok   error: closed by itself", "ok   entry: closed by itself",
        "ok   progress: 300 texts in", skipList}},
      {"no desktop session",
       "echo 'execution error: No user interaction allowed. (-1713)' >&2; exit 1",
       false,
       {descriptors,
        "FAIL question: osascript failed: exit status 1: execution error: No user interaction "
        "allowed. (-1713)",
        "FAIL information: osascript failed", "FAIL error: osascript failed",
        "FAIL entry: osascript failed", "FAIL progress: the panel ended before it was closed",
        skipList}},
      {"a panel that ignores end of input",
       "if [ \"$3\" = -e ]; then cat > /dev/null; exec sleep 60; fi; cat > /dev/null; exit 0",
       false,
       {descriptors, "ok   question", "ok   information", "ok   error", "ok   entry",
        "FAIL progress: the panel did not end at end of input and was stopped", skipList}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string osascript = dir / "osascript";
    if (c.standIn.empty()) {
      osascript = testing::writeJxaOsascript(dir, node, json::object(), noise);
    } else {
      writeExecutable(osascript, "#!/bin/bash\n" + c.standIn + "\n");
    }
    ProcessResult r = runSelfcheck(osascript);
    EXPECT_EQ(!r.err, c.passes) << r.err.text() << "\n" << r.output;
    size_t at = r.output.find('\n');  // after the heading
    ASSERT_NE(at, std::string::npos) << r.output;
    for (const std::string& line : c.lines) {
      ASSERT_EQ(r.output.compare(at + 1, line.size(), line), 0) << "wanted: " << line << "\n"
                                                                << r.output;
      at = r.output.find('\n', at + 1);
    }
    EXPECT_EQ(at, r.output.size() - 1) << "one line per check and nothing else:\n" << r.output;
  }
}

}  // namespace
}  // namespace tarnwick
