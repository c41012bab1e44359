// Child processes on the real system: what a child gets (arguments,
// environment, standard streams, descriptors), how its end is described,
// detached starts, and the search-path lookup.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakes.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeExecutable;

const std::vector<std::string> kShellEnv = {"PATH=/usr/bin:/bin"};

Command shell(const std::string& script) { return {"/bin/sh", {"-c", script}, kShellEnv}; }

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  ProcessResult r = runProcess(
      {"/usr/bin/printf", {"[%s]\n", "two words", "", "$HOME", "*", "a\"b'c"}, kShellEnv},
      Capture::stdoutOnly);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "[two words]\n[]\n[$HOME]\n[*]\n[a\"b'c]\n");
}

TEST(Process, TheGivenEnvironmentIsTheWholeEnvironmentInOrder) {
  ScopedEnv leak("TARNWICK_SHOULD_NOT_LEAK", "1");
  ProcessResult r = runProcess({"/usr/bin/env", {}, {"ZED=last first", "A=1", "EMPTY=", "PATH=/x"}},
                               Capture::stdoutOnly);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "ZED=last first\nA=1\nEMPTY=\nPATH=/x\n");
}

TEST(Process, CaptureModes) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  struct Case {
    Capture capture;
    std::string want;
  } cases[] = {
      {Capture::stdoutOnly, "out1\nout2\n"},
      {Capture::combined, "out1\nerr1\nout2\nerr2\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = runProcess(shell(script), c.capture);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, c.want);
  }
}

// Our own standard input holds data; a child must see /dev/null instead.
TEST(Process, ChildReadsNothingFromStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "LEAKED\n", 7), 7);
  ::close(fds[1]);
  const int savedStdin = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  ProcessResult r = runProcess(shell("cat; echo end"), Capture::combined);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "end\n");
}

// A descriptor opened without close-on-exec must not reach any child.
TEST(Process, NoDescriptorOfTheWizardLeaksIntoAChild) {
  ScopedTempDir tmp;
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  const std::string listFds =
      "for n in {3..64}; do [ -e /proc/$$/fd/$n ] && echo \"open $n\"; done; "
      "cat 2>/dev/null <&" +
      std::to_string(leaky) + " && echo readable; echo checked";

  ProcessResult waited = runProcess({"/bin/bash", {"-c", listFds}, kShellEnv}, Capture::combined);
  EXPECT_FALSE(waited.err) << waited.err.text();
  EXPECT_EQ(waited.output, "checked\n");

  const std::string out = tmp / "detached.out";
  ASSERT_FALSE(
      startDetached({"/bin/bash",
                     {"-c", "exec > " + out + ".part; " + listFds + "; mv " + out + ".part " + out},
                     kShellEnv}));
  for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(readFile(out), "checked\n");
  ::close(leaky);
}

// With the wizard's own 0, 1 and 2 closed, the pipes land there; the
// child must still get its output and error on the captured pipe.
TEST(Process, WorksWhenOurStandardDescriptorsAreClosed) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::close(0);
    ::close(1);
    ::close(2);
    ProcessResult r = runProcess(shell("echo out; echo err >&2; cat"), Capture::combined);
    std::string text = r.output + "|" + r.err.text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "out\nerr\n|");
}

TEST(Process, FailuresAreDescribed) {
  struct Case {
    std::string script;
    std::string output;
    std::string err;  // "" for success
  } cases[] = {
      {"echo fine", "fine\n", ""},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"echo before; kill -KILL $$", "before\n", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    ProcessResult r = runProcess(shell(c.script), Capture::combined);
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.err.text(), c.err) << c.script;
    EXPECT_EQ(static_cast<bool>(r.err), !c.err.empty()) << c.script;
  }
}

// The wizard ignores SIGPIPE; a child must not inherit that (nor a mask
// that blocks it), or `yes | head -c 1` would never end `yes` the usual
// way, by SIGPIPE (status 141), in a child started either way. A shell
// clears its mask for the programs it starts, so on Linux the shell's own
// mask and ignored set are read as well, less glibc's two internal signals
// (32 and 33): its posix_spawn leaves them ignored, and sigaddset refuses
// them, so no program can ask otherwise.
TEST(Process, AChildStartsWithEverySignalAtItsDefault) {
  ScopedTempDir tmp;
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  // How `yes` ended goes to descriptor 3.
  std::string script = "{ yes; echo \"yes ended $?\" >&3; } | head -c 1 >/dev/null";
  std::string want = "yes ended 141\n";
#if defined(__linux__)
  script +=
      "; while read -r k v; do case $k in Sig[BI][lg][kn]:) echo $k $((0x$v & ~0x180000000));; "
      "esac; done < /proc/$$/status >&3";
  want += "SigBlk: 0\nSigIgn: 0\n";
#endif
  ProcessResult waited = runProcess(shell("exec 3>&1; " + script), Capture::combined);
  const std::string out = tmp / "detached.out";
  Error detached =
      startDetached(shell("exec 3>" + out + ".part; " + script + "; mv " + out + ".part " + out));
  for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10000);

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(waited.err) << waited.err.text();
  EXPECT_EQ(waited.output, want);
  EXPECT_FALSE(detached) << detached.text();
  EXPECT_EQ(readFile(out), want);
}

TEST(Process, AProgramThatCannotStartGivesAStartError) {
  ScopedTempDir tmp;
  writeExecutable(tmp / "garbage",
                  "\x7f"
                  "ELF not really\n");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {tmp / "missing", "exec " + (tmp / "missing") + ": no such file or directory"},
      {tmp / "garbage", "exec " + (tmp / "garbage") + ": exec format error"},
      {tmp.path(), "exec " + tmp.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    ProcessResult r = runProcess({c.path, {}, kShellEnv}, Capture::combined);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(startDetached({c.path, {}, kShellEnv}).text(), c.err);
  }
}

// The detached program blocks on a FIFO until the test lets it go, so a
// startDetached that waited would never return.
TEST(Process, StartDetachedNeitherWaitsNorLeavesAChildOfOurs) {
  ScopedTempDir tmp;
  const std::string fifo = tmp / "gate", ppid = tmp / "ppid", out = tmp / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(startDetached(shell("echo $PPID > " + ppid + ".part; mv " + ppid + ".part " + ppid +
                                   "; read x < " + fifo + "; echo \"$x\" > " + out)));

  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "startDetached left a child of ours behind";

  for (int i = 0; i < 500 && ::access(ppid.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  const std::string parent = readFile(ppid);
  ASSERT_FALSE(parent.empty());
  EXPECT_NE(std::stol(parent), static_cast<long>(::getpid()));

  const int gate = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::write(gate, "released\n", 9), 9);
  ::close(gate);
  for (int i = 0; i < 500 && readFile(out).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(readFile(out), "released\n");
}

// A child that outlives a time limit is still running when waitFor gives
// up; once signalled it is reaped, and finish() tells how it ended.
TEST(Process, TimedWaitAndSignals) {
  struct Case {
    const char* script;
    int signal;  // 0: none sent
    const char* ended;
  } cases[] = {
      {"exec sleep 30", SIGTERM, "signal: terminated"},
      {"trap '' TERM; exec sleep 30", SIGKILL, "signal: killed"},
      {"exit 4", 0, "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto started = Child::start(shell(c.script), {});
    ASSERT_FALSE(started.err) << started.err.text();
    Child& child = started.value;
    if (c.signal) {
      EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(200)));
      EXPECT_TRUE(child.running());
      if (c.signal == SIGKILL) {
        child.signal(SIGTERM);  // ignored by this one
        EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(200)));
      }
      child.signal(c.signal);
    }
    ASSERT_TRUE(child.waitFor(std::chrono::seconds(20)));
    EXPECT_FALSE(child.running());
    child.signal(SIGKILL);  // reaped: nothing is sent to whatever has its id now
    Child::Finished done = child.finish();
    EXPECT_EQ(done.status.text(), c.ended);
  }
}

// A child that never reads: the input pipe fills, and writeAvailable then
// takes nothing instead of waiting; a short write is all or nothing.
TEST(Process, WriteAvailableNeverWaits) {
  Child::Options options;
  options.pipeInput = true;
  auto started = Child::start(shell("exec sleep 30"), options);
  ASSERT_FALSE(started.err) << started.err.text();
  Child& child = started.value;
  const std::string big(4 << 20, 'x');
  Result<size_t> first = child.writeAvailable(big);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_GT(first.value, 0u);
  EXPECT_LT(first.value, big.size());
  Result<size_t> more = child.writeAvailable(std::string(PIPE_BUF, 'y'));
  ASSERT_FALSE(more.err) << more.err.text();
  EXPECT_EQ(more.value, 0u);
  child.signal(SIGKILL);
  ASSERT_TRUE(child.waitFor(std::chrono::seconds(20)));
#if defined(F_SETNOSIGPIPE)
  // macOS raises SIGPIPE on the whole process, so no thread's mask could
  // keep it from ending this binary: the pipe must not raise it at all.
  EXPECT_TRUE(child.writeAvailable("z").err) << "a child that is gone reads nothing";
#else
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(child.writeAvailable("z").err) << "a child that is gone reads nothing";
  ::signal(SIGPIPE, previous);
#endif
}

TEST(LookPath, FindsTheFirstExecutableNonFolder) {
  ScopedTempDir tmp;
  for (const char* d : {"none", "folder", "plain", "exec", "later"})
    ::mkdir((tmp / d).c_str(), 0755);
  ::mkdir((tmp / "folder/tool").c_str(), 0755);
  testing::writeExecutable(tmp / "plain/tool", "#!/bin/sh\n");
  ::chmod((tmp / "plain/tool").c_str(), 0644);
  writeExecutable(tmp / "exec/tool", "#!/bin/sh\n");
  writeExecutable(tmp / "later/tool", "#!/bin/sh\n");

  struct Case {
    std::string path;
    std::string name;
    std::string want;
  } cases[] = {
      {tmp / "none:" + tmp / "folder:" + tmp / "plain:" + tmp / "exec:" + tmp / "later", "tool",
       tmp / "exec/tool"},
      {tmp / "later:" + tmp / "exec", "tool", tmp / "later/tool"},
      {tmp / "none:" + tmp / "folder:" + tmp / "plain", "tool", ""},
      {tmp / "exec", "other", ""},
      {tmp / "exec", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(lookPath(c.name), c.want) << c.path;
  }
}

TEST(LookPath, AnEmptyElementIsTheCurrentFolder) {
  ScopedTempDir tmp;
  writeExecutable(tmp / "tool", "#!/bin/sh\n");
  testing::ScopedChdir here(tmp.path());
  std::string found, notFound;
  {
    ScopedEnv path("PATH", "/nonexistent::/also-not-there");
    found = lookPath("tool");
  }
  {
    ScopedEnv path("PATH", "/nonexistent:/also-not-there");
    notFound = lookPath("tool");
  }
  EXPECT_EQ(found, "tool");
  EXPECT_EQ(notFound, "");
}

}  // namespace
}  // namespace tarnwick
