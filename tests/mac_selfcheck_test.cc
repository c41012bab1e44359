// The macOS dialog self-check (scripts/mac-selfcheck and
// tools/mac_selfcheck.cc, mac_probes.cc) where there is no Mac: its shell
// passes shellcheck, the scripts it runs parse and run under the JXA
// stand-ins, and against stand-in osascript executables, some of which
// share a modelled desktop and System Events, it reports one line per check
// and fails when a check fails. What only a Mac shows is what it is for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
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
  for (const char* probe : {"probe-access.js", "probe-front.js", "probe-watch.js",
                            "probe-presser.js", "probe-keys.js"}) {
    SCOPED_TRACE(probe);
    ProcessResult checked = runProcess({node, {"--check", dir / probe}, {}}, Capture::combined);
    EXPECT_FALSE(checked.err) << checked.output;
  }
}

// Runs scripts/mac-selfcheck with the built self-check and `osascript`,
// dialogs giving up after a second, each shown once; `more` adds to its
// environment.
ProcessResult runSelfcheck(const std::string& osascript, bool requireAccess = false,
                           const std::vector<std::string>& more = {}) {
  std::vector<std::string> env = currentEnvironment();
  env.insert(env.end(), more.begin(), more.end());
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

// run(i) for each i below n, three at a time: each run mostly waits on
// dialogs that give up (more at once would slow the stand-ins' start past
// the panel's own bounds).
std::vector<ProcessResult> inParallel(size_t n, const std::function<ProcessResult(size_t)>& run) {
  std::vector<ProcessResult> results(n);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < n;) results[i] = run(i);
    });
  }
  for (auto& t : workers) t.join();
  return results;
}

// A desktop that stand-in osascript and open executables share (the world
// of tests/data/jxa_system_events.js): Terminal in front with a window,
// Finder running, TextEdit installed but not running; keys typed into the
// front application within 2 s keep an activation request from being
// granted. `extra` is added to the scenario.
struct Desktop {
  ScopedTempDir dir;
  std::string osascript, open;
  Desktop(const std::string& node, const json& extra) {
    json scenario = {
        {"world", dir / "world"},
        {"typingSeconds", 2},
        {"applications",
         {{{"name", "Terminal"},
           {"pid", 101},
           {"front", true},
           {"windows", {{{"name", "~ - bash"}, {"staticTexts", json::array()}}}}},
          {{"name", "Finder"}, {"pid", 102}, {"windows", {{{"name", "empty"}}}}},
          {{"name", "TextEdit"},
           {"pid", 103},
           {"running", false},
           {"windows", {{{"name", "note.txt"}}}}}}}};
    scenario.update(extra);
    osascript = testing::writeJxaOsascript(dir, node, scenario, kNoise);
    open = testing::writeJxaOpen(dir, node, scenario);
  }
};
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
  // Where Terminal is not running, Finder is frontmost.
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
      {"keys after Finder", "ok   keys after Finder: the dialog took the keys typed;"},
      {"keys after Terminal", "ok   keys after Terminal: the dialog took the keys typed "},
      {"keys after TextEdit", "ok   keys after TextEdit: the dialog took the keys typed;"},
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
      "time entry",      "time progress",      "time list",        "keys after Finder",
      "keys after Terminal", "keys after TextEdit"};
  const std::vector<std::string> keyRows = {"keys after Finder", "keys after Terminal",
                                            "keys after TextEdit"};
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
    bool keys = false;  // the whole check, keyboard table included; else the dialogs'
  } cases[] = {
      {"everything seen", json::object(), true, true, {}, false, true},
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
  std::vector<std::unique_ptr<Desktop>> desktops;
  for (const Case& c : cases) desktops.push_back(std::make_unique<Desktop>(node, c.scenario));
  const std::vector<ProcessResult> results = inParallel(std::size(cases), [&](size_t i) {
    std::vector<std::string> more = {"TARNWICK_OPEN=" + desktops[i]->open};
    if (!cases[i].keys) more.push_back("TARNWICK_ONLY=dialogs");
    return runSelfcheck(desktops[i]->osascript, cases[i].requireAccess, more);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const auto& [check, line] : allSeen) {
      auto changed = c.changed.find(check);
      const bool probes = std::find(probed.begin(), probed.end(), check) != probed.end();
      const bool keyRow = std::find(keyRows.begin(), keyRows.end(), check) != keyRows.end();
      if (keyRow && !c.keys) continue;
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

// The keyboard table (tools/mac_keys.h) on the modelled desktop, run
// alone (TARNWICK_ONLY=keys): each row opens its application (recorded by
// the stand-in open), puts it in front, shows the entry dialog and has keys
// typed with nothing made frontmost. Each row's failing answer is shown:
// the keys land in the application in front, and the line says what the
// sender saw. Modelled on, besides the sources above: WWDC23 "What's new in
// AppKit" (no app switch "while you are in the middle of typing":
// "typingSeconds"); CoreGraphics' window list, front to back with each
// window's owner and layer; `open -a APP FILE` making APP active, Terminal
// running the file.
TEST(MacSelfcheck, KeyboardTable) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  const std::string took = "the dialog took the keys typed";
  const std::string inFront = "; when they went: frontmost: the dialog, text field focused, "
                              "window layer 0, in front$";
  const std::string gap = " [0-9]+ ms after keys went into Terminal";
  const auto missed = [](const std::string& app) {
    return "^FAIL keys after " + app + ": the keys missed the dialog: the dialog gave up without "
           "them; when they went: frontmost: " + app +
           ", text field not focused, window layer 0, behind " + app + "(, [A-Za-z]+)*$";
  };
  const std::string refused =
      "the key sender was refused: osascript is not allowed to send keystrokes. \\(1002\\)$";
  struct Case {
    const char* name;
    json scenario;
    bool passes;
    std::vector<std::string> lines;  // after the descriptor and access lines
  } cases[] = {
      {"the keys reach the dialog after each application",
       json::object(),
       true,
       {"^ok   keys after Finder: " + took + inFront,
        "^ok   keys after Terminal: " + took + gap + inFront,
        "^ok   keys after TextEdit: " + took + inFront}},
      {"every activation declined",
       {{"activationDeclined", true}, {"forcedActivationDeclined", true}},
       false,
       {missed("Finder"), missed("Terminal"), missed("TextEdit")}},
      // The dialogs' own activation alone, a request: declined while the
      // user types in Terminal.
      {"a dialog that only asks to be activated",
       {{"patch", json::array({json::array({"cocoa.activateIgnoringOtherApps(true);", ""})})}},
       false,
       {"^ok   keys after Finder: " + took + inFront, missed("Terminal"),
        "^ok   keys after TextEdit: " + took + inFront}},
      {"keys refused",
       {{"keysRefused", true}},
       false,
       {"^FAIL keys after Finder: " + refused,
        "^FAIL keys after Terminal: cannot put Terminal in front: osascript is not allowed to send "
        "keystrokes. \\(1002\\)$",
        "^FAIL keys after TextEdit: " + refused}},
      // System Events slow to answer: the keys went into Terminal more than
      // 2 s before the dialog, and the Terminal row proves nothing.
      {"keys into Terminal too long before",
       {{"keystrokeSeconds", 2.5}},
       false,
       {"^ok   keys after Finder: " + took + inFront,
        "^FAIL keys after Terminal: the keys went into Terminal [0-9]+ ms before the dialog was "
        "asked for, not within 2000 ms; when they went: frontmost: the dialog",
        "^ok   keys after TextEdit: " + took + inFront}},
      {"a window list the bridge does not give",
       {{"windowListMissing", true}},
       true,
       {"^ok   keys after Finder: " + took +
            "; when they went: frontmost: the dialog, text field focused, window layer unknown "
            "\\(the window server gave no list\\)$",
        "^ok   keys after Terminal: " + took + gap, "^ok   keys after TextEdit: " + took}},
  };
  std::vector<std::unique_ptr<Desktop>> desktops;
  for (const Case& c : cases) desktops.push_back(std::make_unique<Desktop>(node, c.scenario));
  const std::vector<ProcessResult> results = inParallel(std::size(cases), [&](size_t i) {
    return runSelfcheck(desktops[i]->osascript, true,
                        {"TARNWICK_OPEN=" + desktops[i]->open, "TARNWICK_ONLY=keys"});
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& out = results[i].output;
    EXPECT_EQ(!results[i].err, c.passes) << results[i].err.text() << "\n" << out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3 + c.lines.size()) << out;  // the heading, descriptors, access
    EXPECT_EQ(lines[1], kDescriptors);
    EXPECT_EQ(lines[2].rfind("ok   window probes:", 0), 0u) << lines[2];
    for (size_t j = 0; j < c.lines.size(); ++j) {
      EXPECT_TRUE(std::regex_search(lines[3 + j], std::regex(c.lines[j])))
          << "wanted: " << c.lines[j] << "\n" << out;
    }
    // Each row opened its application, Finder through a folder of its own.
    const std::string calls = readFile(desktops[i]->dir / "open.calls");
    EXPECT_TRUE(std::regex_search(
        calls, std::regex("^open /[^ ]+/empty\nopen -a Terminal /[^ ]+/sink\n"
                          "open -a TextEdit /[^ ]+/note\\.txt\n$")))
        << calls;
  }
}

}  // namespace
}  // namespace tarnwick
