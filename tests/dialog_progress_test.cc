// Progress windows of both dialog backends that misbehave cannot hold the
// wizard up: texts never wait on a window that stopped reading, and
// close() ends one that does not end at end of input within its bound.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes.h"
#include "platform/dialog_osascript.h"
#include "platform/dialog_zenity.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeExecutable;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) break;  // a line cut short at the end
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A backend, the name of its dialog program, and what one whole line of
// its progress channel looks like (lines that mixed are not whole).
struct Backend {
  const char* program;
  std::function<std::unique_ptr<Dialogs>(const std::string& path)> make;
  std::function<bool(const std::string& line)> whole;
  std::function<std::string(const std::string& line)> text;
};

const Backend kBackends[] = {
    {"osascript", [](const std::string& p) { return makeOsascriptDialogs(p); },
     [](const std::string& l) { return nlohmann::json::accept(l); },
     [](const std::string& l) { return nlohmann::json::parse(l).get<std::string>(); }},
    {"zenity", [](const std::string& p) { return makeZenityDialogs(p); },
     [](const std::string& l) {
       // "#剩余 N 秒…": one '#' at the start, none inside.
       return l.size() > 1 && l[0] == '#' && l.find('#', 1) == std::string::npos;
     },
     [](const std::string& l) { return l.substr(1); }},
};

// Windows that misbehave: one reads its input but does not end at its end,
// one never reads and ignores SIGTERM. Texts never wait on them (a full
// pipe drops them), and close() ends each within its bound: about 2 s for
// end of input, 1 s after SIGTERM, then SIGKILL; the process is gone
// afterwards.
TEST(ProgressDialogTest, AWindowThatDoesNotEndIsClosedWithinTheBound) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"ignores end of input", "cat > \"$d/lines\"; exec sleep 60"},
      {"never reads, ignores SIGTERM", "trap '' TERM; exec sleep 60"},
  };
  for (const Backend& backend : kBackends) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(backend.program) + ": " + c.name);
      ScopedTempDir dir;
      const std::string program = dir / backend.program;
      writeExecutable(
          program, "#!/bin/bash\nd='" + dir.path() + "'\necho $$ > \"$d/pid\"\n" + c.body + "\n");
      auto progress = backend.make(program)->progress("t");
      ASSERT_FALSE(progress.err) << progress.err.text();
      const auto start = Clock::now();
      for (int i = 0; i < 5000; ++i) progress.value->setText("剩余 " + std::to_string(i) + " 秒");
      const double texts = secondsSince(start);
      const auto closing = Clock::now();
      progress.value->close();
      const double closed = secondsSince(closing);
      EXPECT_LT(texts, 4.0) << "5000 texts took " << texts << " s";
      EXPECT_LT(closed, 4.0) << "close() took " << closed << " s";

      const std::string pid = readFile(dir / "pid");
      ASSERT_FALSE(pid.empty());
      errno = 0;
      EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the window's process is still there";
      EXPECT_EQ(errno, ESRCH);
      for (const std::string& line : lines(readFile(dir / "lines"))) {
        EXPECT_TRUE(backend.whole(line)) << "lines were mixed: " << line;
      }
    }
  }
}

// A window that stops reading for a while: texts that find the pipe full
// are dropped rather than waited for, lines never mix, and once the window
// reads again the newest text gets through.
TEST(ProgressDialogTest, TextsForAFullPipeAreDroppedAndTheNewestGetsThrough) {
  for (const Backend& backend : kBackends) {
    SCOPED_TRACE(backend.program);
    ScopedTempDir dir;
    const std::string go = dir / "go", got = dir / "lines";
    writeExecutable(dir / backend.program, "#!/bin/bash\nwhile [ ! -e '" + go +
                                               "' ]; do sleep 0.05; done\nexec cat > '" + got +
                                               "'\n");
    auto progress = backend.make(dir / backend.program)->progress("t");
    ASSERT_FALSE(progress.err) << progress.err.text();
    const int sent = 20000;  // far more than a pipe holds
    for (int i = 0; i < sent; ++i)
      progress.value->setText("剩余 " + std::to_string(i) + " 秒（超时前）");
    writeExecutable(go, "");
    const std::string last = "最后一条";
    for (int i = 0; i < 500; ++i) {
      const std::vector<std::string> read = lines(readFile(got));
      if (!read.empty() && backend.whole(read.back()) && backend.text(read.back()) == last) break;
      progress.value->setText(last);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    progress.value->close();
    const std::vector<std::string> read = lines(readFile(got));
    ASSERT_FALSE(read.empty());
    EXPECT_LT(read.size(), static_cast<size_t>(sent))
        << "nothing was dropped: the pipe never filled";
    for (const std::string& line : read) {
      ASSERT_TRUE(backend.whole(line)) << "lines were mixed: " << line;
    }
    EXPECT_EQ(backend.text(read.back()), last);
  }
}

}  // namespace
}  // namespace tarnwick
