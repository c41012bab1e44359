// The Terminal step runner: the step folder and script it leaves, how it
// starts Terminal, the polling loop with its countdown, and its errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "homebrew.h"
#include "platform/fs.h"
#include "prereq_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::FastClock;
using testing::PrereqSandbox;
using testing::readFile;

std::string countdown(int seconds) {
  return "请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 " + std::to_string(seconds) +
         " 秒）...";
}

const char kTimeout[] = "等待超时，请查看 Terminal 窗口输出后重试";

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StepScript, MatchesTheGoldenTextForAnOrdinaryPath) {
  EXPECT_EQ(stepScript("echo \"正在安装\"\nexit 3", "/tmp/tarnwick-setup-step123/install.log",
                       "/tmp/tarnwick-setup-step123/done"),
            testing::golden("step_script.txt"));
}

// Terminal (the stand-in) really runs the script: a failing body still
// leaves its status in the done marker, and the wait ends in success.
TEST(TerminalRunner, RunsTheScriptInTerminalAndSucceedsWhateverTheBodyReturns) {
  PrereqSandbox box;
  box.stub("open", testing::kRunningOpen);
  ScopedUmask mask(027);
  FastClock clock;

  ASSERT_FALSE(runInteractiveTerminalScript("echo \"from body\"\nexit 3", 900s, nullptr, clock));

  const auto folders = box.stepFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string dir = folders[0];
  const std::string digits = dir.substr((box.tmp + "/tarnwick-setup-step").size());
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << dir;
  EXPECT_EQ(testing::fileMode(dir), 0700u);
  EXPECT_EQ(testing::fileMode(dir + "/run.sh"), 0750u);  // 0755 less the umask
  EXPECT_EQ(readFile(dir + "/run.sh"),
            stepScript("echo \"from body\"\nexit 3", dir + "/install.log", dir + "/done"));
  EXPECT_EQ(readFile(dir + "/done"), "3\n");
  EXPECT_EQ(readFile(dir + "/install.log"), "from body\n");
  // open -a Terminal <script>, with the wizard's own PATH.
  EXPECT_EQ(readFile(box.openLog), "-a\nTerminal\n" + dir + "/run.sh\nPATH=" + box.stubs + "\n");

  // A second call never reuses the first folder.
  ASSERT_FALSE(runInteractiveTerminalScript("true", 900s, nullptr, clock));
  EXPECT_EQ(box.stepFolders().size(), 2u);
}

// A TMPDIR that holds shell syntax: the script still writes its log and
// done marker at the literal paths, and nothing in the name is run.
TEST(TerminalRunner, AHostileTemporaryFolderNameCannotRunCommands) {
  PrereqSandbox box;
  box.stub("open", testing::kRunningOpen);
  const std::string evil = box.tmp + "/a\"$(touch pwned1)\"b`touch pwned2`c$HOME\\d";
  testing::makeDir(evil);
  testing::ScopedEnv tmpdir("TMPDIR", evil.c_str());
  FastClock clock;

  ASSERT_FALSE(runInteractiveTerminalScript("echo ran", 60s, nullptr, clock));

  const auto folders = testing::entriesWithPrefix(evil, "tarnwick-setup-step");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(readFile(evil + "/" + folders[0] + "/install.log"), "ran\n");
  EXPECT_EQ(readFile(evil + "/" + folders[0] + "/done"), "0\n");
  EXPECT_TRUE(testing::entriesWithPrefix(box.work, "pwned").empty());
  EXPECT_TRUE(testing::entriesWithPrefix(box.tmp, "pwned").empty());
}

TEST(TerminalRunner, CountsDownBeforeEveryPause) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::vector<int> first;  // the first messages, in seconds
    size_t messages;
    int last;
  } cases[] = {
      {900s, {899, 897, 895}, 450, 1},
      {2500ms, {2, 0}, 2, 0},
      {0s, {}, 0, 0},
      {-5s, {}, 0, 0},
  };
  for (const auto& c : cases) {
    PrereqSandbox box;
    box.stub("open", testing::kRecordingOpen);
    std::vector<std::string> got;
    Error err = runInteractiveTerminalScript(
        "true", c.timeout, [&](const std::string& m) { got.push_back(m); }, box.clock);
    EXPECT_EQ(err.text(), kTimeout);
    ASSERT_EQ(got.size(), c.messages) << c.timeout.count();
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(got[i], countdown(c.first[i]));
    if (!got.empty()) {
      EXPECT_EQ(got.back(), countdown(c.last));
    }
    EXPECT_EQ(box.clock.sleeps.size(), c.messages);
    for (auto s : box.clock.sleeps) EXPECT_EQ(s, 2s);
    EXPECT_TRUE(testing::waitForFile(box.openLog)) << "Terminal was not started";
  }
}

TEST(TerminalRunner, PollsTheSameWithoutACallback) {
  PrereqSandbox box;
  box.stub("open", testing::kRecordingOpen);
  EXPECT_EQ(runInteractiveTerminalScript("true", 10s, nullptr, box.clock).text(), kTimeout);
  EXPECT_EQ(box.clock.sleeps.size(), 5u);
}

// What appears in the step folder during the n-th pause, with a deadline
// four seconds (two pauses) away.
TEST(TerminalRunner, OnlyADoneFileBeforeTheDeadlineCounts) {
  struct Case {
    const char* what;
    int pause;
    bool asFolder;
    bool succeeds;
    size_t pauses;
  } cases[] = {
      {"marker during the first pause", 1, false, true, 1},
      {"marker written as the deadline passes", 2, false, false, 2},
      {"a folder named done", 1, true, false, 2},
  };
  for (const auto& c : cases) {
    PrereqSandbox box;
    box.stub("open", testing::kRecordingOpen);
    box.clock.onSleep = [&](int pause) {
      if (pause != c.pause) return;
      if (c.asFolder) {
        for (auto& f : box.stepFolders()) testing::makeDir(f + "/done");
      } else {
        box.finishStep();
      }
    };
    Error err = runInteractiveTerminalScript("true", 4s, nullptr, box.clock);
    EXPECT_EQ(err.text(), c.succeeds ? "" : kTimeout) << c.what;
    EXPECT_EQ(box.clock.sleeps.size(), c.pauses) << c.what;
  }
}

TEST(TerminalRunner, Errors) {
  PrereqSandbox box;
  testing::makeDir(box.root / "badopen");
  testing::writeExecutable(box.root / "badopen/open",
                           "\x7f"
                           "ELF?");
  struct Case {
    const char* what;
    std::string tmpdir, path, err, cause;
  } cases[] = {
      {"no temporary folder", box.root / "missing", box.stubs,
       "创建临时目录失败: mkdir " +
           box.root / "missing/tarnwick-setup-step*: no such file or directory",
       "mkdir " + box.root / "missing/tarnwick-setup-step*: no such file or directory"},
      {"open not on PATH", box.tmp, box.stubs,
       "无法打开 Terminal 执行: exec: \"open\": executable file not found in $PATH",
       "exec: \"open\": executable file not found in $PATH"},
      {"open cannot start", box.tmp, box.root / "badopen",
       "无法打开 Terminal 执行: exec " + box.root / "badopen/open: exec format error",
       "exec " + box.root / "badopen/open: exec format error"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir.c_str());
    testing::ScopedEnv path("PATH", c.path.c_str());
    std::vector<std::string> progress;
    Error err = runInteractiveTerminalScript(
        "true", 900s, [&](const std::string& m) { progress.push_back(m); }, box.clock);
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(err.cause().text(), c.cause) << c.what;
    EXPECT_TRUE(progress.empty()) << c.what;
    EXPECT_TRUE(box.clock.sleeps.empty()) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick
