// The macOS dialog self-check (run by scripts/mac-selfcheck): shows every
// dialog kind through the wizard's own dialog layer with the real osascript,
// unattended, and prints one line per check: "ok", "FAIL" or "skip".
//
//   tarnwick_mac_selfcheck [--osascript PATH] [--give-up SECONDS] [--updates N]
//   tarnwick_mac_selfcheck --write-scripts DIR
//
// Question, information, error and entry dialogs close by themselves after
// the give-up time (AppleScript's "giving up after"). The progress panel is
// opened, sent N texts as fast as they come, and closed: the texts must
// never hold the wizard up, the panel must stay up until closed and end by
// itself at end of input, well within close()'s bound. The list dialog has
// no give-up time: it is checked only when System Events may press its
// keys (Accessibility permission), once cancelled and once confirmed.
// First, the one check that is no dialog's: children started by the
// process layer get none of the wizard's descriptors.
// Exit status 1 when any check failed. --write-scripts writes the scripts
// these checks run, so that they can be checked where there is no Mac.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog_osascript.h"
#include "platform/process.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kTitle = "Tarnwick 自检";
const std::string kText = "自检：此对话框会自动关闭。\n引号 \" ' 反斜杠 \\ </script> %PARAMS%";
const QuestionDialog kQuestion{kText, kTitle, "继续", "取消", Icon::question};
const MessageDialog kInformation{kText, kTitle, "", Icon::information};
const MessageDialog kError{kText, kTitle, "好", Icon::error};
const EntryDialog kEntry{"自检：API Key（会自动关闭）", kTitle, true};
const ListDialog kList{"自检：选择一个模型", {"model-a", "模型 b", "-x"}, kTitle};

// Presses one key in the first osascript dialog that appears (System Events).
const std::vector<std::string> kPresser = {
    "on run argv",
    "  set keyCode to (item 1 of argv) as integer",
    "  tell application \"System Events\"",
    "    repeat 150 times",
    "      repeat with proc in (every process whose name is \"osascript\")",
    "        if (count of windows of proc) > 0 then",
    "          set frontmost of proc to true",
    "          delay 0.5",
    "          key code keyCode",
    "          return \"pressed\"",
    "        end if",
    "      end repeat",
    "      delay 0.2",
    "    end repeat",
    "  end tell",
    "  return \"no dialog came\"",
    "end run",
};
constexpr int kEscapeKey = 53, kReturnKey = 36;

int failures = 0;

void report(const char* verdict, const std::string& name, const std::string& detail) {
  std::printf("%-4s %s%s%s\n", verdict, name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (std::string(verdict) == "FAIL") ++failures;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

// A dialog that never closes would hold the check up forever: after
// `limit` the whole check fails.
class Watchdog {
 public:
  Watchdog(std::string name, std::chrono::seconds limit)
      : thread_([this, name, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            report("FAIL", name, "still on screen after " + std::to_string(limit.count()) + " s");
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// Runs `cmd` for at most `limit`, then stops it; its output when it ended
// with status 0 within the limit.
Result<std::string> runBounded(const Command& cmd, std::chrono::seconds limit) {
  Child::Options options;
  options.pipeOutput = true;
  auto started = Child::start(cmd, options);
  if (started.err) return {"", started.err};
  if (!started.value.waitFor(limit)) started.value.signal(SIGKILL);
  Child::Finished done = started.value.finish();
  if (done.status) return {"", done.status};
  return {done.output, {}};
}

Command osascriptCommand(const std::string& osascript, const std::vector<std::string>& lines,
                         const std::vector<std::string>& argv) {
  Command cmd{osascript, {}, currentEnvironment()};
  for (const auto& line : lines) {
    cmd.args.push_back("-e");
    cmd.args.push_back(line);
  }
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  return cmd;
}

void checkDialog(const std::string& name, int giveUp,
                 const std::function<Result<std::string>()>& show) {
  const auto start = Clock::now();
  Result<std::string> r;
  {
    Watchdog watchdog(name, std::chrono::seconds(giveUp + 60));
    r = show();
  }
  if (r.err) {
    report("FAIL", name, r.err.text());
  } else if (!r.value.empty()) {
    report("FAIL", name, "gave up with the answer \"" + r.value + "\"");
  } else {
    report("ok", name, "closed by itself after " + seconds(secondsSince(start)));
  }
}

void checkProgress(Dialogs& dialogs, int updates) {
  const std::string name = "progress";
  auto opened = dialogs.progress("自检：进度面板");
  if (opened.err) return report("FAIL", name, opened.err.text());
  const auto start = Clock::now();
  for (int i = 0; i < updates; ++i) {
    opened.value->setText("自检：剩余 " + std::to_string(updates - i) +
                          " 次更新（超时前约剩 900 秒）...");
  }
  const double updating = secondsSince(start);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // long enough to be seen
  // Our only child at this point is the panel's osascript: has it ended?
  // (Looked at, not reaped: close() still waits for it.)
  siginfo_t ended{};
  const bool gone =
      ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
  const auto closing = Clock::now();
  opened.value->close();
  const double closed = secondsSince(closing);
  const std::string detail =
      std::to_string(updates) + " texts in " + seconds(updating) + ", closed in " + seconds(closed);
  if (gone) {
    report("FAIL", name, "the panel ended before it was closed (" + detail + ")");
  } else if (updating > 2.0) {
    report("FAIL", name, "the texts held the wizard up (" + detail + ")");
  } else if (closed > 1.9) {
    report("FAIL", name, "the panel did not end at end of input and was stopped (" + detail + ")");
  } else {
    report("ok", name, detail);
  }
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

void checkList(Dialogs& dialogs, const std::string& osascript) {
  auto allowed = runBounded(
      osascriptCommand(osascript, {"tell application \"System Events\" to get UI elements enabled"},
                       {}),
      std::chrono::seconds(20));
  if (allowed.err || allowed.value.find("true") == std::string::npos) {
    report("skip", "list",
           "System Events may not press keys here (allow the terminal under Privacy & Security > "
           "Accessibility to check the list)");
    return;
  }
  struct Case {
    const char* name;
    int key;
    const char* want;  // the error text, or "" for an empty choice
  } cases[] = {{"list cancelled", kEscapeKey, kDialogCanceled}, {"list confirmed", kReturnKey, ""}};
  for (const auto& c : cases) {
    Child::Options options;
    auto presser =
        Child::start(osascriptCommand(osascript, kPresser, {std::to_string(c.key)}), options);
    if (presser.err) {
      report("FAIL", c.name, presser.err.text());
      continue;
    }
    Result<std::string> chosen;
    {
      Watchdog watchdog(c.name, std::chrono::seconds(90));
      chosen = dialogs.list(kList);
    }
    if (!presser.value.waitFor(std::chrono::seconds(10))) presser.value.signal(SIGKILL);
    (void)presser.value.finish();
    const std::string got = chosen.err ? chosen.err.text() : "";
    if (got != c.want || (!chosen.err && !chosen.value.empty())) {
      report("FAIL", c.name, "got \"" + (chosen.err ? got : chosen.value) + "\"");
    } else {
      report("ok", c.name, "");
    }
  }
}

int writeScripts(const std::string& dir, int giveUp) {
  const std::pair<const char*, std::string> scripts[] = {
      {"question.js", osascriptQuestionScript(kQuestion, giveUp)},
      {"information.js", osascriptMessageScript(kInformation, false, giveUp)},
      {"error.js", osascriptMessageScript(kError, true, giveUp)},
      {"entry.js", osascriptEntryScript(kEntry, giveUp)},
      {"list.js", osascriptListScript(kList)},
      {"progress.js", osascriptProgressScript("自检：进度面板")},
  };
  for (const auto& [name, script] : scripts) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << script;
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: tarnwick_mac_selfcheck [--osascript PATH] [--give-up SECONDS] [--updates N]\n"
      "       tarnwick_mac_selfcheck --write-scripts DIR\n");
  return 2;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  std::string osascript = "/usr/bin/osascript", scriptsDir;
  int giveUp = 2, updates = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--osascript") {
      osascript = value;
    } else if (arg == "--give-up") {
      giveUp = std::atoi(value.c_str());
    } else if (arg == "--updates") {
      updates = std::atoi(value.c_str());
    } else if (arg == "--write-scripts") {
      scriptsDir = value;
    } else {
      return usage();
    }
  }
  if (giveUp < 1 || updates < 1) return usage();
  if (!scriptsDir.empty()) return writeScripts(scriptsDir, giveUp);

  checkChildDescriptors();
  auto dialogs = makeOsascriptDialogs(osascript, giveUp);
  checkDialog("question", giveUp, [&] {
    return Result<std::string>{"", dialogs->question(kQuestion)};
  });
  checkDialog("information", giveUp, [&] {
    return Result<std::string>{"", dialogs->information(kInformation)};
  });
  checkDialog("error", giveUp, [&] { return Result<std::string>{"", dialogs->error(kError)}; });
  checkDialog("entry", giveUp, [&] { return dialogs->entry(kEntry); });
  checkProgress(*dialogs, updates);
  checkList(*dialogs, osascript);
  return failures == 0 ? 0 : 1;
}
