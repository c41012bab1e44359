#include "mac_keys.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "mac_report.h"
#include "platform/dialog_osascript.h"
#include "platform/process.h"

namespace tarnwick {

namespace {

using std::chrono::milliseconds;

constexpr long long kTypedWithinMs = 2000;
const std::string kKeys = "sk-selfcheck-42";
const std::string kTerminalKeys = "tarnwick";
// How long the sender looks for the dialog (tenths of a second), and how
// long it waits once the dialog shows, as a person would before typing.
constexpr int kSenderTries = 150;
constexpr milliseconds kSettle{500};

struct Row {
  std::string app;
  std::vector<std::string> open;  // `open`'s arguments
  std::string keysBefore;         // typed into `app` first
};

// `open ARGS...`, bounded: "" when it worked, else why not.
std::string runOpen(const std::string& open, const std::vector<std::string>& args) {
  Child::Options options;
  options.pipeError = true;
  options.readAfterExit = milliseconds(1000);
  auto started = Child::start({open, args, currentEnvironment()}, options);
  if (started.err) return started.err.text();
  if (!started.value.waitFor(milliseconds(20000))) started.value.signal(SIGKILL);
  Child::Finished done = started.value.finish();
  if (!done.status) return "";
  std::string why = done.status.text();
  while (!done.errorOutput.empty() && done.errorOutput.back() == '\n') done.errorOutput.pop_back();
  return done.errorOutput.empty() ? why : why + ": " + done.errorOutput;
}

// The folder the rows' windows show: an empty folder for Finder, a
// document for TextEdit, and for Terminal a script that notes its process
// id and waits, so that the keys typed there reach nothing that acts.
struct Scene {
  std::string dir;
  bool ok = false;
  Scene() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwick-keys.XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    dir = pattern;
    std::ofstream(dir + "/note.txt") << "自检：按键若落在这里，说明对话框没有拿到键盘。\n";
    {
      std::ofstream sink(dir + "/sink");
      sink << "#!/bin/sh\necho $$ > '" << dir << "/sink.pid'\nexec sleep 120\n";
    }
    ok = ::mkdir((dir + "/empty").c_str(), 0755) == 0 && ::chmod((dir + "/sink").c_str(), 0755) == 0;
  }
  // Ends the sink, when it ever ran (its process id, once written).
  void endSink() const {
    for (int i = 0; i < 30; ++i) {
      long pid = 0;
      if (std::ifstream(dir + "/sink.pid") >> pid && pid > 1) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        return;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
};

std::string frontName(const FrontApp& f, long dialogPid) {
  if (f.pid == dialogPid && f.pid != 0) return "the dialog";
  return f.name.empty() ? "no application" : f.name;
}

// What the sender saw as the keys went.
std::string facts(const KeysSent& k) {
  std::string out = "frontmost: " + frontName(k.front, k.pid) + ", text field ";
  out += !k.fieldFocused ? "focus unknown" : *k.fieldFocused ? "focused" : "not focused";
  if (!k.layer) return out + ", window layer unknown (" + k.placeUnknown + ")";
  out += ", window layer " + std::to_string(*k.layer);
  if (k.above.empty()) return out + ", in front";
  out += ", behind ";
  for (size_t i = 0; i < k.above.size(); ++i) out += (i ? ", " : "") + k.above[i];
  return out;
}

void runRow(const KeysSetup& setup, Dialogs& dialogs, const Row& row) {
  const std::string name = "keys after " + row.app;
  const std::string title = "Tarnwick 自检：键盘（" + row.app + " 之后）";
  const std::string opened = runOpen(setup.open, row.open);
  if (!opened.empty()) return report("FAIL", name, "open " + row.app + ": " + opened);
  auto front = bringToFront(setup.osascript, row.app, row.keysBefore);
  if (front.err) return report("FAIL", name, "cannot put " + row.app + " in front: " + front.err.text());
  if (front.value.front.name != row.app) {
    return report("FAIL", name, row.app + " did not come to the front (frontmost: " +
                                    frontName(front.value.front, 0) + ")");
  }
  auto sender = startKeys(setup.osascript, title, kKeys, kSenderTries, kSettle);
  if (sender.err) return report("FAIL", name, "the key sender did not start: " + sender.err.text());
  const long long requestedAt = epochMs();
  Result<std::string> answer;
  {
    Watchdog watchdog(name, std::chrono::seconds(setup.giveUp * 3 + 60));
    answer = dialogs.entry({"自检：请稍候，按键会自动输入。", title, true});
  }
  const auto sent = sender.value.finish(milliseconds(30000));
  const KeysVerdict v =
      judgeKeys(row.app, title, kKeys, answer, sent, front.value.typedAt, requestedAt);
  report(v.verdict, name, v.detail);
}

}  // namespace

KeysVerdict judgeKeys(const std::string& app, const std::string& title, const std::string& keys,
                      const Result<std::string>& answer, const Result<KeysSent>& sent,
                      long long typedAt, long long requestedAt) {
  if (sent.err) return {"FAIL", "the key sender failed: " + sent.err.text()};
  const KeysSent& k = sent.value;
  if (k.error) return {"FAIL", "the key sender was refused: " + describe(*k.error)};
  if (k.seenAt == 0) return {"FAIL", "the key sender found no window \"" + title + "\""};
  std::string got;
  if (answer.err) {
    got = "the dialog ended with \"" + answer.err.text() + "\"";
  } else if (answer.value != keys) {
    got = answer.value.empty() ? "the dialog gave up without them"
                               : "the dialog returned \"" + answer.value + "\"";
  }
  const std::string when = "when they went: " + facts(k);
  if (!got.empty()) return {"FAIL", "the keys missed the dialog: " + got + "; " + when};
  std::string ok = "the dialog took the keys typed";
  if (typedAt) {
    const long long gap = requestedAt - typedAt;
    if (gap > kTypedWithinMs) {
      return {"FAIL", "the keys went into " + app + " " + std::to_string(gap) +
                          " ms before the dialog was asked for, not within " +
                          std::to_string(kTypedWithinMs) + " ms; " + when};
    }
    ok += " " + std::to_string(gap) + " ms after keys went into " + app;
  }
  return {"ok", ok + "; " + when};
}

void checkKeys(const KeysSetup& setup) {
  Scene scene;
  if (!scene.ok) return report("FAIL", "keys", "cannot make a temporary folder for the windows");
  auto dialogs = makeOsascriptDialogs(setup.osascript, setup.giveUp * 3 + 2);
  const std::vector<Row> rows = {
      {"Finder", {scene.dir + "/empty"}, ""},
      {"Terminal", {"-a", "Terminal", scene.dir + "/sink"}, kTerminalKeys},
      {"TextEdit", {"-a", "TextEdit", scene.dir + "/note.txt"}, ""},
  };
  for (const Row& row : rows) runRow(setup, *dialogs, row);
  scene.endSink();
}

}  // namespace tarnwick
