// The macOS dialog self-check (scripts/mac-selfcheck and
// tools/mac_selfcheck.cc, mac_probes.cc) where there is no Mac: its shell
// passes shellcheck, the scripts it runs parse and run under the JXA
// stand-ins, and against stand-in osascript executables, some of which
// share a modelled desktop and System Events, it reports one line per check
// and fails when a check fails. What only a Mac shows is what it is for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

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
  ProcessResult lint = testing::shellcheck(kScript);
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
      ASSERT_EQ(got["calls"].size(), 4u) << got.dump();
      EXPECT_EQ(got["calls"][3][2]["givingUpAfter"], 3);
    }
  }
  for (const char* probe :
       {"probe-access.js", "probe-front.js", "probe-watch.js", "probe-presser.js"}) {
    SCOPED_TRACE(probe);
    ProcessResult checked = runProcess({node, {"--check", dir / probe}, {}}, Capture::combined);
    EXPECT_FALSE(checked.err) << checked.output;
  }
}

// Runs scripts/mac-selfcheck with the built self-check and `osascript`,
// dialogs giving up after a second, each shown once.
ProcessResult runSelfcheck(const std::string& osascript, bool requireAccess = false) {
  std::vector<std::string> env = currentEnvironment();
  env.push_back("TARNWICK_OSASCRIPT=" + osascript);
  env.push_back("TARNWICK_SELFCHECK_TOOL=" + kTool);
  env.push_back("TARNWICK_GIVE_UP=1");
  env.push_back("TARNWICK_ROUNDS=1");
  if (requireAccess) env.push_back("TARNWICK_REQUIRE_ACCESS=1");
  return runProcess({"/bin/bash", {kScript}, env}, Capture::stdoutOnly);
}

// Each of `lines` begins a line of the output, in order, after the heading,
// and there is nothing else.
void expectLines(const std::string& output, const std::vector<std::string>& lines) {
  size_t at = output.find('\n');  // after the heading
  ASSERT_NE(at, std::string::npos) << output;
  for (const std::string& line : lines) {
    ASSERT_EQ(output.compare(at + 1, line.size(), line), 0) << "wanted: " << line << "\n" << output;
    at = output.find('\n', at + 1);
  }
  EXPECT_EQ(at, output.size() - 1) << "one line per check and nothing else:\n" << output;
}

const std::string kNoise = "osascript[88:1201] warning: scripting addition\n";
const std::string kDescriptors = "ok   child descriptors: none of the wizard's reached the child";

TEST(MacSelfcheck, ReportsEveryCheckAndFailsWhenOneFails) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  const std::string noProbes = "skip window probes: System Events did not answer";
  struct Case {
    const char* name;
    std::string standIn;  // bash body
    std::vector<std::string> lines;
  } cases[] = {
      {"no desktop session",
       "echo 'execution error: No user interaction allowed. (-1713)' >&2; exit 1",
       {kDescriptors,
        noProbes + ": osascript failed: exit status 1: execution error: No user interaction "
                   "allowed. (-1713)",
        "FAIL question: osascript failed: exit status 1: execution error: No user interaction "
        "allowed. (-1713)",
        "FAIL information: osascript failed", "FAIL error: osascript failed",
        "FAIL entry: osascript failed", "FAIL progress: the panel ended before it was closed"}},
      {"a panel that ignores end of input",
       "case \"$4\" in *SE.processes*) exit 1;; esac\n"
       "if [ \"$3\" = -e ]; then cat > /dev/null; exec sleep 60; fi; cat > /dev/null; exit 0",
       {kDescriptors, noProbes, "ok   question", "ok   information", "ok   error", "ok   entry",
        "FAIL progress: the panel did not end at end of input and was stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    writeExecutable(dir / "osascript", "#!/bin/bash\n" + c.standIn + "\n");
    ProcessResult r = runSelfcheck(dir / "osascript");
    EXPECT_TRUE(r.err) << r.output;
    expectLines(r.output, c.lines);
  }
}

// Like the wizard it ignores SIGPIPE: a reader of its report that goes away
// early does not end it half way; it runs on and its status still tells
// how the checks went (1 here: there is no desktop session).
TEST(MacSelfcheck, OutlivesAReaderThatGoesAway) {
  ScopedTempDir dir;
  writeExecutable(dir / "osascript",
                  "#!/bin/bash\necho 'execution error: No user interaction allowed. (-1713)' >&2; "
                  "exit 1\n");
  ProcessResult r = runProcess(
      {"/bin/bash",
       {"-c", "\"$0\" --osascript \"$1\" --give-up 1 --updates 1 | true; echo \"${PIPESTATUS[0]}\"",
        kTool, dir / "osascript"},
       currentEnvironment()},
      Capture::stdoutOnly);
  EXPECT_EQ(r.output, "1\n") << "141 is death by SIGPIPE";
}

// The probes against System Events as tests/data/jxa_system_events.js
// models it (more sources there): each verdict they can give, on a desktop
// where Terminal is in front. Modelled from:
// - refused assistive access: "osascript is not allowed assistive access."
//   as -25211 when windows are read (github.com/sourcegraph/thyme/issues/71,
//   github.com/jacobsalmela/tccutil/issues/3) or -1719
//   (github.com/huacnlee/PokemonGoMove/issues/8); trust is per application
//   since OS X 10.9 (macosautomation.com/mavericks/guiscripting);
// - a refused key: "osascript is not allowed to send keystrokes." (1002)
//   after "key code 53" (github.com/raycast/extensions/issues/10822);
// - activation as a request the system may decline from macOS 14
//   (developer.apple.com, NSApplication activate(), "Passing control from
//   one app to another with cooperative activation"), and activation
//   regardless of the active application, which apps measured working where
//   the request did not (Sparkle pull request 2890) and WWDC23 calls
//   ignored (both modelled: "forcedActivationDeclined").
// A fault in a dialog is a change to its script, the way a faulty build of
// it would read.
TEST(MacSelfcheck, ProbesSeeWhatTheUserSees) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  const json terminal = {{"name", "Terminal"},
                         {"pid", 101},
                         {"front", true},
                         {"windows", {{{"name", "~ - bash"}, {"staticTexts", json::array()}}}}};
  const json finder = {{"name", "Finder"}, {"pid", 102}, {"front", true}};
  // The lines of a run where everything works, by check.
  const std::vector<std::pair<std::string, std::string>> allSeen = {
      {"child descriptors", kDescriptors},
      {"window probes", "ok   window probes: System Events reads other applications' windows"},
      {"question", "ok   question: closed by itself"},
      {"question window", "ok   question window: on screen after "},
      {"information", "ok   information: closed by itself"},
      {"information window", "ok   information window: on screen after "},
      {"error", "ok   error: closed by itself"},
      {"error window", "ok   error window: on screen after "},
      {"entry", "ok   entry: closed by itself"},
      {"entry window", "ok   entry window: on screen after "},
      {"progress", "ok   progress: 300 texts in"},
      {"progress window", "ok   progress window: on screen after "},
      {"progress label", "ok   progress label: shows the last text sent"},
      {"progress focus", "ok   progress focus: Terminal stayed frontmost"},
      {"list cancelled", "ok   list cancelled: on screen after "},
      {"list confirmed", "ok   list confirmed: on screen after "},
      {"time question", "time question: "},
      {"time information", "time information: "},
      {"time error", "time error: "},
      {"time entry", "time entry: "},
      {"time progress", "time progress: "},
      {"time list", "time list: "},
  };
  // Without assistive access only the dialogs' own checks remain.
  const std::vector<std::string> probed = {
      "question window", "information window", "error window",     "entry window",
      "progress window", "progress label",     "progress focus",   "list cancelled",
      "list confirmed",  "time question",      "time information", "time error",
      "time entry",      "time progress",      "time list"};
  const std::string noAccess =
      "): allow the application this runs in under Privacy & Security > Accessibility; windows, "
      "focus and the list dialog go unchecked";
  const std::string orderFront = "panel.orderFrontRegardless;";
  // One change to the script: [[from, to]] (an array, never read as an object).
  const auto patch = [](const std::string& from, const std::string& to) {
    return json{{"patch", json::array({json::array({from, to})})}};
  };
  struct Case {
    const char* name;
    json scenario;  // added to the desktop's
    bool requireAccess;
    bool passes;
    std::map<std::string, std::string> changed;  // by check; "" drops the line
    bool withoutProbes = false;
  } cases[] = {
      {"everything seen", json::object(), true, true, {}},
      {"Terminal not running",
       {{"applications", {finder}}},
       false,
       true,
       {{"progress focus",
         "ok   progress focus: Finder (Terminal is not running: the application frontmost before) "
         "stayed frontmost"}}},
      {"no assistive access",
       {{"trusted", false}},
       false,
       true,
       {{"window probes", "skip window probes: no assistive access (-25211" + noAccess}},
       true},
      {"no assistive access, refused as -1719",
       {{"trusted", false}, {"refusal", -1719}},
       false,
       true,
       {{"window probes", "skip window probes: no assistive access (-1719" + noAccess}},
       true},
      {"no assistive access where it is required",
       {{"trusted", false}},
       true,
       false,
       {{"window probes", "FAIL window probes: no assistive access (-25211" + noAccess}},
       true},
      {"panel missing",
       patch(orderFront, ""),
       false,
       false,
       {{"progress window", "FAIL progress window: never on screen (no window \"自检：进度面板\")"},
        {"progress label", ""},
        {"progress focus", ""},
        {"time progress", ""}}},
      {"panel under another title",
       patch("panel.title = P.title;", "panel.title = \"Tarnwick\";"),
       false,
       false,
       {{"progress window",
         "FAIL progress window: never on screen (no window \"自检：进度面板\"; osascript showed "
         "\"Tarnwick\")"},
        {"progress label", ""},
        {"progress focus", ""},
        {"time progress", ""}}},
      {"wrong label: the oldest text of a batch",
       patch("label.stringValue = JSON.parse(lines[i]);",
             "label.stringValue = JSON.parse(lines[0]);"),
       false,
       false,
       {{"progress label",
         "FAIL progress label: shows \"自检：剩余 300 次更新（超时前约剩 900 秒）...\", not the "
         "last text sent (\"自检：剩余 1 次更新（超时前约剩 900 秒）...\")"}}},
      {"Terminal lost focus to the panel",
       patch(orderFront, orderFront + " app.activateIgnoringOtherApps(true);"),
       false,
       false,
       {{"progress focus",
         "FAIL progress focus: Terminal lost the front to the panel's own osascript"}}},
      // Frontmost at some moment while shown: focus that comes 300 ms after
      // the window still counts.
      {"dialogs come to the front a moment after they show",
       {{"activationDelay", 0.3}},
       false,
       true,
       {}},
      // The dialogs ask to be activated regardless of Terminal as well.
      {"dialogs brought in front of Terminal when a request is declined",
       {{"activationDeclined", true}},
       false,
       true,
       {}},
      {"dialogs left behind Terminal (every activation declined)",
       {{"activationDeclined", true}, {"forcedActivationDeclined", true}},
       false,
       false,
       {{"question window", "FAIL question window: on screen after "},
        {"entry window", "FAIL entry window: on screen after "}}},
      {"presser refused",
       {{"keysRefused", true}},
       false,
       false,
       {{"list cancelled",
         "FAIL list cancelled: the key presser was refused: osascript is not allowed to send "
         "keystrokes. (1002) (on screen after "},
        {"list confirmed",
         "FAIL list confirmed: the key presser was refused: osascript is not allowed to send "
         "keystrokes. (1002) (on screen after "}}},
  };
  // Each run mostly waits on dialogs that give up: a few run at once (more
  // would slow the stand-ins' start past the panel's own bounds).
  std::vector<std::unique_ptr<ScopedTempDir>> dirs;
  std::vector<std::string> osascripts;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<ScopedTempDir>());
    json scenario = {{"world", *dirs.back() / "world"}, {"applications", {terminal, finder}}};
    scenario["applications"][1]["front"] = false;
    scenario.update(c.scenario);
    osascripts.push_back(testing::writeJxaOsascript(*dirs.back(), node, scenario, kNoise));
  }
  std::vector<ProcessResult> results(std::size(cases));
  std::atomic<size_t> next{0};
  std::vector<std::thread> runs;
  for (int worker = 0; worker < 3; ++worker) {
    runs.emplace_back([&] {
      for (size_t i; (i = next++) < std::size(cases);) {
        results[i] = runSelfcheck(osascripts[i], cases[i].requireAccess);
      }
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const auto& [check, line] : allSeen) {
      auto changed = c.changed.find(check);
      const bool probes = std::find(probed.begin(), probed.end(), check) != probed.end();
      if (changed != c.changed.end()) {
        if (!changed->second.empty()) lines.push_back(changed->second);
      } else if (!(c.withoutProbes && probes)) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(!results[i].err, c.passes) << results[i].err.text() << "\n" << results[i].output;
    expectLines(results[i].output, lines);
  }
}

}  // namespace
}  // namespace tarnwick
