// Running a dialog program to its end: its input is fed while its output is
// read, so no order of reads and writes in the program can leave it and the
// wizard each waiting on the other.
#include "platform/dialog_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/deadline.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

// What a model list of 10,000 ids puts on a dialog program's input: about
// 300 KB, several pipes' worth.
std::string tenThousandIds() {
  std::string input;
  for (int i = 0; i < 10000; ++i) input += "vendor/model-" + std::to_string(i) + "-chat-latest\n";
  return input;
}

Command underTimeout(const std::string& script) {
  const std::string timeout = testing::gnuTimeout();
  EXPECT_FALSE(timeout.empty()) << "GNU timeout is not installed (scripts/install-deps)";
  return {timeout, {"-s", "KILL", "20", "/bin/bash", "-c", script}, {"PATH=/usr/bin:/bin"}};
}

constexpr size_t kKeptError = 64 << 10;  // the end of standard error kept

// Each stand-in runs under `timeout`, which kills it and its pipeline
// (itself included) after 20 s: a wizard that waits on it then sees
// "signal: killed" instead of hanging the test.
TEST(RunDialogProgram, NoOrderOfReadsAndWritesHoldsEitherSide) {
  const std::string input = tenThousandIds();
  const std::string flood = "head -c 1048576 /dev/zero | tr '\\0' ";  // 1 MiB, 16 pipes
  const std::string floodedError(kKeptError, 'e');
  struct Case {
    const char* name;
    std::string script;
    int exitCode;
    std::string output;
    std::string errorOutput;
  };
  const std::vector<Case> cases = {
      {"floods its error output before reading", flood + "e >&2; grep -c ''", 0, "10000\n",
       floodedError},
      {"floods its output before reading", flood + "o; grep -c '' >&2", 0, std::string(1 << 20, 'o'),
       "10000\n"},
      {"echoes each line to both outputs as it reads", "tee /dev/fd/2", 0, input,
       input.substr(input.size() - kKeptError)},
      {"reads two lines, floods its error output, reads the rest",
       "read a; read b; " + flood + "e >&2; grep -c ''", 0, "9998\n", floodedError},
      {"reads everything, then floods both outputs",
       "n=$(grep -c ''); " + flood + "e >&2; " + flood + "o; echo $n", 0,
       std::string(1 << 20, 'o') + "10000\n", floodedError},
      {"floods its error output and ends without reading", flood + "e >&2; exit 1", 1, "",
       floodedError},
      {"closes its input unread, then answers", "exec 0<&-; sleep 0.2; echo chosen", 0, "chosen\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRun run;
    {
      testing::Deadline deadline(std::string("runDialogProgram, ") + c.name);
      run = runDialogProgram(underTimeout(c.script), input);
    }
    ASSERT_FALSE(run.startErr) << run.startErr.text();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.status.text();
    EXPECT_EQ(run.output.size(), c.output.size());
    EXPECT_TRUE(run.output == c.output);
    EXPECT_EQ(run.errorOutput.size(), c.errorOutput.size());
    EXPECT_TRUE(run.errorOutput == c.errorOutput);
  }
}

// An answer is kept up to 4 MiB; a longer one is a failure, never cut
// short into a different answer.
TEST(RunDialogProgram, AnAnswerPastItsBoundIsAFailure) {
  constexpr size_t kMaxAnswer = 4 << 20;
  struct Case {
    size_t bytes;
    const char* status;  // "" for success
  };
  const Case cases[] = {{kMaxAnswer, ""}, {kMaxAnswer + 1, "answer longer than 4 MiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    DialogRun run;
    {
      testing::Deadline deadline("runDialogProgram, an answer of " + std::to_string(c.bytes) + " bytes");
      run = runDialogProgram(
          underTimeout("cat >/dev/null; head -c " + std::to_string(c.bytes) + " /dev/zero"), "x\n");
    }
    EXPECT_EQ(run.status.text(), c.status);
    if (*c.status) {
      EXPECT_EQ(run.exitCode, -1);
      EXPECT_EQ(dialogFailure("zenity", run).text(), "zenity failed: answer longer than 4 MiB");
    } else {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.output.size(), c.bytes);
    }
  }
}

// A dialog program may leave a helper behind that inherited its output
// pipes (zenity stand-ins did: the wizard waited 20 s for them). Once the
// program has ended, what it wrote is its answer: reading stops after a
// short grace, while the helper still runs and holds the pipes.
TEST(RunDialogProgram, AHelperThatHoldsThePipesDoesNotHoldTheAnswer) {
  char dir[] = "/tmp/dialog-helper-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pidFile = std::string(dir) + "/helper.pid";
  const std::string endedFile = std::string(dir) + "/helper.ended";
  struct Case {
    const char* name;
    std::string helper;  // runs for 30 s in the background, holding both output pipes
    std::string program;
    int exitCode;
    std::string output, errorOutput;
  };
  const Case cases[] = {
      {"a quiet helper", "sleep 30", "echo chosen", 0, "chosen\n", ""},
      {"a failed program's helper", "sleep 30", "echo why >&2; exit 3", 3, "", "why\n"},
      {"a helper that keeps writing to standard error",
       "for i in $(seq 1 600); do echo noise >&2; sleep 0.05; done", "echo chosen", 0, "chosen\n",
       "noise\n"},
  };
  // The helper's shell writes both files in the background: wait for each
  // write rather than read a pid half written or the last case's, or remove
  // the folder while a write is still to come.
  const auto helperPid = [&] {
    for (int i = 0; i < 1000; ++i, ::usleep(10000)) {
      std::ifstream in(pidFile);
      std::string line;
      if (std::getline(in, line) && !in.eof()) return std::atoi(line.c_str());
    }
    return 0;
  };
  const auto helperEnded = [&] {
    for (int i = 0; i < 1000; ++i, ::usleep(10000)) {
      if (fileExists(endedFile)) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pidFile.c_str());
    ::unlink(endedFile.c_str());
    // The helper's pid goes to $1; $2 appears when the helper has ended.
    // The shell that waits for it reports the kill on an error output of
    // its own, where no closed pipe can end it before it writes $2.
    DialogRun run = runDialogProgram(
        {"/bin/bash",
         {"-c",
          "(bash -c \"$3\" 2>&3 & echo $! >\"$1\"; wait $!; : >\"$2\") 3>&2 2>/dev/null & " +
              c.program,
          "dialog", pidFile, endedFile, c.helper},
         {"PATH=/usr/bin:/bin"}},
        "");
    EXPECT_FALSE(fileExists(endedFile)) << "the answer waited for the helper's end";
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(helperEnded()) << "the helper's shell did not end after its helper was killed";
    ASSERT_FALSE(run.startErr) << run.startErr.text();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.status.text();
    EXPECT_EQ(run.output, c.output);
    // What the helper wrote meanwhile may be there too.
    EXPECT_EQ(run.errorOutput.substr(0, c.errorOutput.size()), c.errorOutput);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick
