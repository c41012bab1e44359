// The real zenity on a virtual X display: the welcome question is shown,
// accepted with Return and cancelled with Escape, and a screenshot is left
// in the build folder for a person to look at. Skipped where Xvfb, zenity
// or xdotool are missing. A watchdog ends the X server after 20 seconds,
// which ends every X client with it, so the test cannot hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config.h"
#include "fakes.h"
#include "platform/dialog_zenity.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

namespace tarnwick {
namespace {

using testing::ScopedEnv;

const char kWelcome[] =
    "本程序将自动完成 Tarnwick 的安装与配置：\n\n"
    "  • 自动检测/安装 Homebrew、Node.js\n"
    "  • 自动安装 Tarnwick 并配置全球主流模型\n\n"
    "准备好后点击「开始配置」。";

// An Xvfb server on a free display, killed when the owner goes or when
// the watchdog's time is up.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& xvfb) {
    for (int n = 91; n < 140 && pid_ < 0; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (fileExists(socket) || fileExists(lock)) continue;
      std::vector<std::string> args{
          xvfb, ":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
      if (spawn(args) && waitForSocket(socket)) {
        name_ = ":" + std::to_string(n);
      } else {
        stop();
      }
    }
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
        timedOut_ = true;
        if (pid_ > 0) ::kill(pid_, SIGKILL);
      }
    });
  }
  ~VirtualDisplay() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    stop();
  }
  const std::string& name() const { return name_; }  // "" when none started
  bool timedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    return timedOut_;
  }

 private:
  bool spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    return true;
  }
  bool waitForSocket(const std::string& socket) {
    for (int i = 0; i < 100; ++i) {
      if (fileExists(socket)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // already reaped
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    pid_t pid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pid = pid_;
      pid_ = -1;
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string name_;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool timedOut_ = false;
  std::thread watchdog_;
};

std::string run(const std::string& program, std::vector<std::string> args) {
  ProcessResult r =
      runProcess({program, std::move(args), currentEnvironment()}, Capture::stdoutOnly);
  return r.err ? "" : r.output;
}

// Shows the welcome question, answers it with `key` and returns its result.
// A key sent while GTK is still setting the window up can be lost, so it
// is sent again until the dialog has answered.
Error answerWelcome(Dialogs& dialogs, const std::string& xdotool, const std::string& key,
                    const std::string& screenshot) {
  Error result;
  std::atomic<bool> answered{false};
  std::thread shown([&] {
    result = dialogs.question(
        {kWelcome, std::string(kWizardTitle), "开始配置", "取消", Icon::information});
    answered = true;
  });
  std::string found = run(xdotool, {"search", "--sync", "--name", std::string(kWizardTitle)});
  std::string wid = found.substr(0, found.find('\n'));
  for (int attempt = 0; !wid.empty() && !answered && attempt < 10; ++attempt) {
    run(xdotool, {"windowfocus", "--sync", wid});
    if (attempt == 0 && !screenshot.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let it draw
      run(lookPath("import"), {"-window", "root", screenshot});
    }
    run(xdotool, {"key", key});
    for (int i = 0; i < 20 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  shown.join();
  return result;
}

TEST(ZenityOnXvfbTest, WelcomeQuestionAcceptedAndCancelled) {
  const std::string xvfb = lookPath("Xvfb"), zenity = lookPath("zenity"),
                    xdotool = lookPath("xdotool");
  if (xvfb.empty() || zenity.empty() || xdotool.empty()) {
    GTEST_SKIP() << "needs Xvfb, zenity and xdotool on PATH";
  }
  VirtualDisplay display(xvfb);
  ASSERT_FALSE(display.name().empty()) << "could not start Xvfb";
  ScopedEnv displayVar("DISPLAY", display.name().c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);

  std::string screenshot;
  if (!lookPath("import").empty()) {
    const std::string folder = std::string(TARNWICK_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    screenshot = folder + "/welcome.png";
    std::filesystem::remove(screenshot);
  }

  auto dialogs = makeZenityDialogs(zenity);
  Error accepted = answerWelcome(*dialogs, xdotool, "Return", screenshot);
  EXPECT_FALSE(accepted) << accepted.text();
  Error canceled = answerWelcome(*dialogs, xdotool, "Escape", "");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled.text(), kDialogCanceled);
  EXPECT_FALSE(display.timedOut());
  if (!screenshot.empty()) {
    EXPECT_TRUE(fileExists(screenshot));
  }
}

}  // namespace
}  // namespace tarnwick
