// The macOS dialog self-check (run by scripts/mac-selfcheck): shows every
// dialog kind through the wizard's own dialog layer with the real osascript,
// unattended, and prints one line per check: "ok", "FAIL" or "skip".
//
//   tarnwick_mac_selfcheck [--osascript PATH] [--open PATH] [--give-up SECONDS]
//                          [--updates N] [--rounds N] [--require-access]
//                          [--only dialogs|keys]
//   tarnwick_mac_selfcheck --write-scripts DIR
//
// Question, information, error and entry dialogs close by themselves after
// the give-up time (AppleScript's "giving up after"), `rounds` times each.
// The progress panel is opened, sent N texts as fast as they come, and
// closed: the texts must never hold the wizard up, the panel must stay up
// until closed and end by itself at end of input, well within close()'s
// bound. First, the one check that is no dialog's: children started by the
// process layer get none of the wizard's descriptors.
//
// Where System Events may read windows (assistive access; with
// --require-access its absence fails), probes (mac_probes.h) also check
// what the user sees: each dialog's window appears, question and entry
// dialogs come to the front, the panel shows the last text sent while
// Terminal (where it runs; else the application frontmost before) keeps
// the front, and the list dialog, which has no give-up time, is cancelled
// and confirmed by a key pressed through System Events. A presser that is
// refused closes its dialog and fails at once. Then the keyboard table
// (mac_keys.h): the entry dialog, shown after Finder, Terminal (keys typed
// into it just before) and TextEdit had the front, must take keys typed
// without anything made frontmost. Last, per dialog kind, the milliseconds
// from the request to the window on screen, as the probe that saw it
// measured them. --only runs the dialogs' checks or the keyboard table
// alone (the descriptor and access checks always run).
// Exit status 1 when any check failed. --write-scripts writes the scripts
// these checks run, so that they can be checked where there is no Mac.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mac_keys.h"
#include "mac_presser.h"
#include "mac_probes.h"
#include "mac_report.h"
#include "platform/dialog_osascript.h"
#include "platform/process.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kTitle = "Tarnwick 自检";
const std::string kText = "自检：此对话框会自动关闭。\n引号 \" ' 反斜杠 \\ </script> %PARAMS%";
const std::string kPanelTitle = "自检：进度面板";
const QuestionDialog kQuestion{kText, kTitle, "继续", "取消", Icon::question};
const MessageDialog kInformation{kText, kTitle, "", Icon::information};
const MessageDialog kError{kText, kTitle, "好", Icon::error};
const EntryDialog kEntry{"自检：API Key（会自动关闭）", kTitle, true};
const ListDialog kList{"自检：选择一个模型", {"model-a", "模型 b", "-x"}, kTitle};

constexpr int kEscapeKey = 53, kReturnKey = 36;
// A probe is started this long before its dialog, so that it is already
// looking when the window comes (the figure says when it was not).
constexpr milliseconds kProbeHeadStart{1000};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

struct Settings {
  std::string osascript = "/usr/bin/osascript";
  std::string open = "/usr/bin/open";
  std::string only;  // "", "dialogs" or "keys"
  int giveUp = 2;
  int updates = 300;
  int rounds = 1;
  bool requireAccess = false;
  bool probing = false;  // System Events may read windows
};

// The probes need assistive access, tested with a call that needs it.
bool checkAccess(const Settings& s) {
  const char* name = "window probes";
  auto refused = probeAssistiveAccess(s.osascript);
  if (!refused) {
    report("ok", name, "System Events reads other applications' windows (assistive access)");
    return true;
  }
  std::string why;
  if (refused->number == -1719 || refused->number == -25211) {
    why = "no assistive access (" + std::to_string(refused->number) +
          "): allow the application this runs in under Privacy & Security > Accessibility";
  } else if (refused->number == -1743) {
    why =
        "may not send Apple events to System Events (-1743): allow it under Privacy & "
        "Security > Automation";
  } else {
    why = "System Events did not answer: " + describe(*refused);
  }
  report(s.requireAccess ? "FAIL" : "skip", name,
         why + "; windows, focus and the list dialog go unchecked");
  return false;
}

std::string frontNames(const WindowSeen& seen) {
  std::string names;
  for (const auto& f : seen.frontmost) {
    if (f.pid == seen.pid) continue;
    if (!names.empty()) names += ", ";
    names += f.name.empty() ? "no application" : f.name;
  }
  return names;
}

// Names the windows osascript did show, if any: a title other than the one
// asked for shows at once.
std::string neverSeen(const std::string& title, const WindowSeen& w) {
  std::string detail = "never on screen (no window \"" + title + "\"";
  for (size_t i = 0; i < w.others.size(); ++i) {
    detail += (i == 0 ? "; osascript showed \"" : ", \"") + w.others[i] + "\"";
  }
  return detail + ")";
}

// The window line of a dialog that closes by itself.
void judgeDialogWindow(const std::string& name, const std::string& kind, long long requestedAt,
                       const Result<WindowSeen>& seen, bool mustBeFrontmost) {
  const std::string line = name + " window";
  if (seen.err) return report("FAIL", line, "the probe failed: " + seen.err.text());
  const WindowSeen& w = seen.value;
  if (w.error) return report("FAIL", line, "System Events: " + describe(*w.error));
  if (w.seenAt == 0) return report("FAIL", line, neverSeen(kTitle, w));
  const std::string after =
      "on screen after " + recordLatency(kind, requestedAt, w.firstLookAt, w.seenAt);
  if (mustBeFrontmost && !w.wasFrontmost()) {
    return report("FAIL", line, after + ", but never frontmost: behind " + frontNames(w));
  }
  report("ok", line, after + (mustBeFrontmost ? ", frontmost" : ""));
}

std::optional<RunningWatch> watchFor(const Settings& s, const std::string& line,
                                     const WindowWatch& w) {
  if (!s.probing) return std::nullopt;
  auto started = startWatch(s.osascript, w);
  if (started.err) {
    report("FAIL", line, "the probe did not start: " + started.err.text());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kProbeHeadStart);
  return std::move(started.value);
}

void checkDialog(const Settings& s, const std::string& name, const std::string& kind,
                 bool mustBeFrontmost, const std::function<Result<std::string>()>& show) {
  WindowWatch w{kTitle, std::nullopt, milliseconds((s.giveUp + 4) * 1000), milliseconds(0), true};
  auto watch = watchFor(s, name + " window", w);
  const long long requestedAt = epochMs();
  const auto start = Clock::now();
  Result<std::string> r;
  {
    Watchdog watchdog(name, std::chrono::seconds(s.giveUp + 60));
    r = show();
  }
  if (r.err) {
    report("FAIL", name, r.err.text());
  } else if (!r.value.empty()) {
    report("FAIL", name, "gave up with the answer \"" + r.value + "\"");
  } else {
    report("ok", name, "closed by itself after " + seconds(secondsSince(start)));
  }
  if (watch) {
    judgeDialogWindow(name, kind, requestedAt, watch->finish(milliseconds((s.giveUp + 10) * 1000)),
                      mustBeFrontmost);
  }
}

// The application that must keep the front while the panel is up: Terminal,
// brought to the front, where it runs (the wizard's panel sits beside a
// Terminal window); else whichever was frontmost, since the panel must not
// take the front from any. None when that was an osascript (it could be the
// panel's own) or nothing.
std::optional<FrontApp> focusReference(const Settings& s, std::string* note) {
  auto front = bringToFront(s.osascript, "Terminal");
  if (front.err) {
    report("FAIL", "progress focus", "cannot tell the frontmost application: " + front.err.text());
    return std::nullopt;
  }
  const FrontApp& f = front.value.front;
  if (f.name.empty() || f.name == "osascript") {
    report("skip", "progress focus",
           "no application other than osascript was frontmost before the panel");
    return std::nullopt;
  }
  if (f.name != "Terminal") {
    *note = front.value.running ? " (Terminal did not come to the front)"
                                : " (Terminal is not running: the application frontmost before)";
  }
  return f;
}

void judgePanelWindow(const WindowSeen& w, const std::string& lastText, long long requestedAt,
                      const std::optional<FrontApp>& reference, const std::string& note) {
  if (w.error) return report("FAIL", "progress window", "System Events: " + describe(*w.error));
  if (w.seenAt == 0) return report("FAIL", "progress window", neverSeen(kPanelTitle, w));
  report("ok", "progress window",
         "on screen after " + recordLatency("progress", requestedAt, w.firstLookAt, w.seenAt));
  if (w.textAt) {
    report("ok", "progress label", "shows the last text sent");
  } else {
    std::string shown;
    for (const auto& t : w.texts) shown += (shown.empty() ? "\"" : ", \"") + t + "\"";
    report("FAIL", "progress label",
           "shows " + (shown.empty() ? std::string("no text") : shown) +
               ", not the last text sent (\"" + lastText + "\")");
  }
  if (!reference) return;
  for (const auto& f : w.frontmost) {
    if (f.pid == reference->pid) continue;
    const std::string who = f.pid == w.pid   ? "the panel's own osascript"
                            : f.name.empty() ? "no application"
                                             : f.name;
    return report("FAIL", "progress focus", reference->name + note + " lost the front to " + who);
  }
  report("ok", "progress focus", reference->name + note + " stayed frontmost");
}

std::string panelText(int left) {
  return "自检：剩余 " + std::to_string(left) + " 次更新（超时前约剩 900 秒）...";
}

void checkProgress(Dialogs& dialogs, const Settings& s) {
  const std::string name = "progress";
  const std::string lastText = panelText(1);
  std::optional<FrontApp> reference;
  std::string note;
  std::optional<RunningWatch> watch;
  if (s.probing) {
    reference = focusReference(s, &note);
    // Seen at least a second (long enough to be seen), until the last text.
    watch = watchFor(s, "progress window",
                     {kPanelTitle, lastText, milliseconds(8000), milliseconds(1000), false});
  }
  const long long requestedAt = epochMs();
  auto opened = dialogs.progress(kPanelTitle);
  if (opened.err) return report("FAIL", name, opened.err.text());
  const auto start = Clock::now();
  for (int i = 0; i < s.updates; ++i) opened.value->setText(panelText(s.updates - i));
  const double updating = secondsSince(start);
  Result<WindowSeen> seen;
  if (watch) {
    seen = watch->finish(milliseconds(15000));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // long enough to be seen
  }
  // Our only child at this point is the panel's osascript (the probe has
  // been reaped): has it ended? (Looked at, not reaped: close() still waits
  // for it.)
  siginfo_t ended{};
  const bool gone =
      ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
  const auto closing = Clock::now();
  opened.value->close();
  const double closed = secondsSince(closing);
  const std::string detail = std::to_string(s.updates) + " texts in " + seconds(updating) +
                             ", closed in " + seconds(closed);
  if (gone) {
    report("FAIL", name, "the panel ended before it was closed (" + detail + ")");
  } else if (updating > 2.0) {
    report("FAIL", name, "the texts held the wizard up (" + detail + ")");
  } else if (closed > 1.9) {
    report("FAIL", name, "the panel did not end at end of input and was stopped (" + detail + ")");
  } else {
    report("ok", name, detail);
  }
  if (!watch) return;
  if (seen.err) return report("FAIL", "progress window", "the probe failed: " + seen.err.text());
  judgePanelWindow(seen.value, lastText, requestedAt, reference, note);
}

// Children start with posix_spawn; on macOS POSIX_SPAWN_CLOEXEC_DEFAULT
// alone keeps the wizard's descriptors out of them. A descriptor opened
// without close-on-exec, at a number of its own, must not reach a shell.
void checkChildDescriptors() {
  const char* name = "child descriptors";
  const int kNumber = 57;
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || ::dup2(fd, kNumber) < 0) return report("FAIL", name, "cannot open /dev/null");
  ::close(fd);
  ProcessResult r =
      runProcess({"/bin/sh", {"-c", "ls /dev/fd"}, currentEnvironment()}, Capture::stdoutOnly);
  ::close(kNumber);
  if (r.err) return report("FAIL", name, "ls /dev/fd: " + r.err.text());
  std::string listed = " " + r.output;
  for (char& c : listed) c = (c == '\n') ? ' ' : c;
  if (listed.find(" " + std::to_string(kNumber) + " ") != std::string::npos) {
    return report("FAIL", name, "descriptor " + std::to_string(kNumber) + " reached the child");
  }
  report("ok", name, "none of the wizard's reached the child");
}

void checkList(Dialogs& dialogs, const Settings& s) {
  struct Case {
    const char* name;
    int key;
    const char* want;  // the error text, or "" for an empty choice
  } cases[] = {{"list cancelled", kEscapeKey, kDialogCanceled}, {"list confirmed", kReturnKey, ""}};
  for (const auto& c : cases) {
    auto presser = startPresser(s.osascript, kList.title, c.key, 150);
    if (presser.err) {
      report("FAIL", c.name, presser.err.text());
      continue;
    }
    PresserMonitor monitor(std::move(presser.value), kList.title);
    std::this_thread::sleep_for(kProbeHeadStart);
    const long long requestedAt = epochMs();
    Result<std::string> chosen;
    {
      Watchdog watchdog(c.name, std::chrono::seconds(90));
      chosen = dialogs.list(kList);
    }
    Pressed pressed;
    const std::string failure = monitor.dialogEnded(&pressed);
    std::string seen;
    if (pressed.seenAt) {
      seen = "on screen after " +
             recordLatency("list", requestedAt, pressed.firstLookAt, pressed.seenAt);
    }
    const std::string got = chosen.err ? chosen.err.text() : "";
    if (!failure.empty()) {
      report("FAIL", c.name, failure + (seen.empty() ? "" : " (" + seen + ")"));
    } else if (got != c.want || (!chosen.err && !chosen.value.empty())) {
      report("FAIL", c.name, "got \"" + (chosen.err ? got : chosen.value) + "\"");
    } else {
      report("ok", c.name, seen);
    }
  }
}

int writeScripts(const std::string& dir, int giveUp) {
  std::vector<std::pair<std::string, std::string>> scripts = {
      {"question.js", osascriptQuestionScript(kQuestion, giveUp)},
      {"information.js", osascriptMessageScript(kInformation, false, giveUp)},
      {"error.js", osascriptMessageScript(kError, true, giveUp)},
      {"entry.js", osascriptEntryScript(kEntry, giveUp)},
      {"list.js", osascriptListScript(kList)},
      {"progress.js", osascriptProgressScript(kPanelTitle)},
  };
  for (auto& probe : probeScripts()) scripts.push_back(std::move(probe));
  for (const auto& [name, script] : scripts) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << script;
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tarnwick_mac_selfcheck [--osascript PATH] [--open PATH] [--give-up SECONDS]\n"
               "                              [--updates N] [--rounds N] [--require-access]\n"
               "                              [--only dialogs|keys]\n"
               "       tarnwick_mac_selfcheck --write-scripts DIR\n");
  return 2;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  // As in the wizard: a dialog or probe that is gone must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  Settings s;
  std::string scriptsDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--require-access") {
      s.requireAccess = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--osascript") {
      s.osascript = value;
    } else if (arg == "--open") {
      s.open = value;
    } else if (arg == "--only" && (value == "dialogs" || value == "keys")) {
      s.only = value;
    } else if (arg == "--give-up") {
      s.giveUp = std::atoi(value.c_str());
    } else if (arg == "--updates") {
      s.updates = std::atoi(value.c_str());
    } else if (arg == "--rounds") {
      s.rounds = std::atoi(value.c_str());
    } else if (arg == "--write-scripts") {
      scriptsDir = value;
    } else {
      return usage();
    }
  }
  if (s.giveUp < 1 || s.updates < 1 || s.rounds < 1) return usage();
  if (!scriptsDir.empty()) return writeScripts(scriptsDir, s.giveUp);

  checkChildDescriptors();
  s.probing = checkAccess(s);
  if (s.only == "keys") {
    if (s.probing) checkKeys({s.osascript, s.open, s.giveUp});
    return failedChecks() == 0 ? 0 : 1;
  }
  auto dialogs = makeOsascriptDialogs(s.osascript, s.giveUp);
  for (int round = 1; round <= s.rounds; ++round) {
    const std::string n = round == 1 ? "" : " #" + std::to_string(round);
    checkDialog(s, "question" + n, "question", true, [&] {
      return Result<std::string>{"", dialogs->question(kQuestion)};
    });
    checkDialog(s, "information" + n, "information", false, [&] {
      return Result<std::string>{"", dialogs->information(kInformation)};
    });
    checkDialog(s, "error" + n, "error", false, [&] {
      return Result<std::string>{"", dialogs->error(kError)};
    });
    checkDialog(s, "entry" + n, "entry", true, [&] { return dialogs->entry(kEntry); });
  }
  checkProgress(*dialogs, s);
  if (s.probing) checkList(*dialogs, s);
  if (s.probing && s.only.empty()) checkKeys({s.osascript, s.open, s.giveUp});
  reportLatencies();
  return failedChecks() == 0 ? 0 : 1;
}
