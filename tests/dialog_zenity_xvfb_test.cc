// The real zenity on a virtual X display: the welcome question accepted
// with Return and cancelled with Escape, a model list of 40 ids and the key
// entry, with screenshots left in the build folder for a person to look at.
// Skipped where Xvfb, zenity or xdotool are missing. A watchdog ends the X
// server after 20 seconds, which ends every X client with it, so the test
// cannot hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "fakes.h"
#include "platform/dialog_zenity.h"
#include "platform/fd.h"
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

// An Xvfb server, killed when the owner goes or when the watchdog's time is
// up. Xvfb chooses its display itself (-displayfd): it listens on the first
// number it can and then writes that number, with a line break, to the
// descriptor named (man Xserver, -displayfd). Taking a socket's name is
// atomic, so another suite starting a server at the same moment gets one of
// its own, where a free number looked for beforehand could be taken in
// between.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& xvfb) {
    int ends[2];
    // pipe and then the flags (macOS has no pipe2): nothing else runs yet
    // that could start a program between the two.
    if (::pipe(ends) == 0) {
      // The read end stays open while the server runs: a write to a pipe
      // without a reader would end it.
      displayOut_.reset(ends[0]);
      UniqueFd writeEnd(ends[1]);
      ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
      std::vector<std::string> args{xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                    "1024x768x24",
                                    // No key repeat: a key held through a stall of the machine
                                    // would otherwise be repeated into the next dialog.
                                    "-r"};
      if (spawn(args, writeEnd.get())) {
        writeEnd.reset();
        const std::string number = readNumber(displayOut_.get());
        if (!number.empty()) {
          name_ = ":" + number;
        } else {
          stop();
        }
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
  // Starts Xvfb with `displayFd` as its standard output.
  bool spawn(const std::vector<std::string>& args, int displayFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, displayFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    return true;
  }
  // The display number Xvfb writes, within 10 seconds; "" when it wrote
  // none (it ended, or could not listen anywhere).
  static std::string readNumber(int fd) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 16 && (got.empty() || got.back() != '\n')) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[16];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.empty() || got.back() != '\n') return "";
    got.pop_back();
    if (got.empty() || !std::all_of(got.begin(), got.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return "";
    }
    return got;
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
  UniqueFd displayOut_;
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

// A window's picture in shades of grey, one byte per pixel.
struct GreyPicture {
  int width = 0, height = 0;
  std::string pixels;
};

// Reads ImageMagick's binary PGM ("P5", maximum 255).
GreyPicture parsePGM(const std::string& data) {
  GreyPicture g;
  std::vector<long> header;
  size_t i = 2;
  while (data.rfind("P5", 0) == 0 && header.size() < 3 && i < data.size()) {
    if (data[i] == '#') {
      i = data.find('\n', i);
    } else if (std::isdigit(static_cast<unsigned char>(data[i]))) {
      size_t end = i;
      while (end < data.size() && std::isdigit(static_cast<unsigned char>(data[end]))) ++end;
      header.push_back(std::stol(data.substr(i, end - i)));
      i = end;
      continue;
    }
    ++i;
  }
  if (header.size() != 3 || header[2] != 255) return g;
  const size_t size = static_cast<size_t>(header[0] * header[1]);
  if (i + size > data.size()) return g;
  g.width = static_cast<int>(header[0]);
  g.height = static_cast<int>(header[1]);
  g.pixels = data.substr(i, size);
  return g;
}

// Lines of text in a window: runs of pixel rows that hold a dark pixel
// (text is near black; frames, separators and button edges are light).
int textLines(const GreyPicture& g) {
  int lines = 0;
  bool inLine = false;
  for (int y = 0; y < g.height; ++y) {
    bool dark = false;
    for (int x = 0; x < g.width && !dark; ++x) {
      dark = static_cast<unsigned char>(g.pixels[static_cast<size_t>(y * g.width + x)]) < 128;
    }
    if (dark && !inLine) ++lines;
    inLine = dark;
  }
  return lines;
}

struct Keys {
  std::string typed;              // typed first, once
  std::vector<std::string> keys;  // then these; the last is sent again while GTK lost it
};

// Shows a dialog through `show` on its own thread, finds its window by the
// wizard title, keeps a screenshot of the screen (when `screenshot` is
// given) and a grey picture of the window, then answers with `keys`. A key
// sent while GTK is still setting the window up can be lost, so the last
// one is sent again until the dialog has answered.
template <class Show>
auto answer(const std::string& xdotool, const Keys& keys, const std::string& screenshot,
            GreyPicture* window, Show show) -> decltype(show()) {
  decltype(show()) result{};
  std::atomic<bool> answered{false};
  std::thread shown([&] {
    result = show();
    answered = true;
  });
  std::string found = run(xdotool, {"search", "--sync", "--name", std::string(kWizardTitle)});
  std::string wid = found.substr(0, found.find('\n'));
  for (int attempt = 0; !wid.empty() && !answered && attempt < 10; ++attempt) {
    run(xdotool, {"windowfocus", "--sync", wid});
    if (attempt == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let it draw
      const std::string import = lookPath("import");
      if (!screenshot.empty() && !import.empty()) {
        run(import, {"-window", "root", screenshot});
      }
      if (window && !import.empty()) {
        *window =
            parsePGM(run(import, {"-window", wid, "-colorspace", "Gray", "-depth", "8", "pgm:-"}));
      }
      if (!keys.typed.empty()) run(xdotool, {"type", "--delay", "20", keys.typed});
      for (const auto& key : keys.keys) run(xdotool, {"key", key});
    } else {
      run(xdotool, {"key", keys.keys.back()});
    }
    for (int i = 0; i < 20 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  shown.join();
  return result;
}

// Where screenshots are kept for a person to look at; "" without import.
std::string screenshotPath(const std::string& name) {
  if (lookPath("import").empty()) return "";
  const std::string folder = std::string(TARNWICK_BINARY_DIR) + "/screenshots";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + name;
  std::filesystem::remove(path);
  return path;
}

class ZenityOnXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.empty() || zenity.empty() || xdotool.empty()) {
      GTEST_SKIP() << "needs Xvfb, zenity and xdotool on PATH";
    }
    display = std::make_unique<VirtualDisplay>(xvfb);
    ASSERT_FALSE(display->name().empty()) << "could not start Xvfb";
    displayVar = std::make_unique<ScopedEnv>("DISPLAY", display->name().c_str());
    dialogs = makeZenityDialogs(zenity);
  }
  void TearDown() override {
    if (display) {
      EXPECT_FALSE(display->timedOut());
    }
  }

  const std::string xvfb = lookPath("Xvfb"), zenity = lookPath("zenity"),
                    xdotool = lookPath("xdotool");
  ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<ScopedEnv> displayVar;
  std::unique_ptr<Dialogs> dialogs;
};

TEST_F(ZenityOnXvfbTest, WelcomeQuestionAcceptedAndCancelled) {
  const std::string screenshot = screenshotPath("welcome.png");
  auto welcome = [this] {
    return dialogs->question(
        {kWelcome, std::string(kWizardTitle), "开始配置", "取消", Icon::information});
  };
  Error accepted = answer(xdotool, {"", {"Return"}}, screenshot, nullptr, welcome);
  EXPECT_FALSE(accepted) << accepted.text();
  Error canceled = answer(xdotool, {"", {"Escape"}}, "", nullptr, welcome);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled.text(), kDialogCanceled);
  if (!screenshot.empty()) {
    EXPECT_TRUE(fileExists(screenshot));
  }
}

// A real model list has dozens of ids: at least twelve rows show at once.
// The entry and the list carry 确定 and 取消 (see the screenshots).
TEST_F(ZenityOnXvfbTest, ModelListShowsTwelveRowsAndEntryTakesTheKey) {
  std::vector<std::string> models;
  for (int i = 1; i <= 40; ++i) models.push_back("model-" + std::to_string(i) + "-chat-latest");
  GreyPicture window;
  auto chosen = answer(xdotool, {"", {"Home", "Down", "Down", "Return"}},
                       screenshotPath("model-list.png"), &window, [&] {
                         return dialogs->list({"选择默认使用的模型（之后可在 Tarnwick 内切换）：",
                                               models, std::string(kWizardTitle)});
                       });
  ASSERT_FALSE(chosen.err) << chosen.err.text();
  EXPECT_EQ(chosen.value, models[2]);
  ASSERT_GT(window.height, 0) << "no picture of the list window";
  // One line of text for the prompt, one for the row of buttons, the rest
  // are rows of the list.
  EXPECT_GE(textLines(window) - 2, 12) << "list window " << window.width << "x" << window.height;

  auto entered = answer(
      xdotool, {"sk-typed-in-0001", {"Return"}}, screenshotPath("key-entry.png"), nullptr, [&] {
        return dialogs->entry(
            {"请将 API Key 粘贴到下方（以 sk- 开头）：", std::string(kWizardTitle), true});
      });
  ASSERT_FALSE(entered.err) << entered.err.text();
  EXPECT_EQ(entered.value, "sk-typed-in-0001");
}

// Before the wizard's first text a progress window shows none, not
// zenity's English "Running...": only the bar. The first text then adds
// one line, which shows that a line of text would have been seen.
TEST_F(ZenityOnXvfbTest, ProgressWindowShowsNoTextBeforeTheFirst) {
  const std::string import = lookPath("import");
  if (import.empty()) GTEST_SKIP() << "needs ImageMagick's import";
  auto progress = dialogs->progress(std::string(kWizardTitle));
  ASSERT_FALSE(progress.err) << progress.err.text();
  std::string found = run(xdotool, {"search", "--sync", "--name", std::string(kWizardTitle)});
  const std::string wid = found.substr(0, found.find('\n'));
  ASSERT_FALSE(wid.empty()) << "no progress window";
  auto picture = [&](const std::string& screenshot) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let it draw
    run(import, {"-window", "root", screenshot});
    return parsePGM(run(import, {"-window", wid, "-colorspace", "Gray", "-depth", "8", "pgm:-"}));
  };
  const GreyPicture before = picture(screenshotPath("progress-opened.png"));
  progress.value->setText("剩余 898 秒");
  const GreyPicture after = picture(screenshotPath("progress-text.png"));
  progress.value->close();
  ASSERT_GT(before.height, 0) << "no picture of the progress window";
  ASSERT_GT(after.height, 0) << "no picture of the progress window";
  EXPECT_EQ(textLines(after), textLines(before) + 1)
      << "a line of text before the first text, or none after it";
}

}  // namespace
}  // namespace tarnwick
