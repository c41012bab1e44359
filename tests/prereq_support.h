// Helpers for the prerequisite tests: a sandbox with two Homebrew-like
// prefixes and a folder of stand-in commands that is the whole PATH, a
// stand-in `open` that plays Terminal, clocks for the waiting loop, and a
// way to hand the code under test an exact environment.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "homebrew.h"

extern char** environ;

namespace tarnwick::testing {

// Replaces the process environment with exactly `entries` for the scope.
class ScopedEnviron {
 public:
  explicit ScopedEnviron(std::vector<std::string> entries)
      : storage_(std::move(entries)), saved_(environ) {
    for (auto& e : storage_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ~ScopedEnviron() { environ = saved_; }
  ScopedEnviron(const ScopedEnviron&) = delete;
  ScopedEnviron& operator=(const ScopedEnviron&) = delete;

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
  char** saved_;
};

// A manual clock on which every reading costs a millisecond, as real time
// would pass between two readings, and which can act on each pause (the
// n-th pause, counting from 1) the way the Terminal window would meanwhile.
class HookClock : public ManualClock {
 public:
  std::function<void(int pause)> onSleep;
  time_point now() override {
    current += std::chrono::milliseconds(1);
    return current;
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    ManualClock::sleepFor(d);
    if (onSleep) onSleep(static_cast<int>(sleeps.size()));
  }
};

// Real time, but every pause is twenty times shorter than asked and the
// clock jumps ahead by the rest: for waits on real child processes.
class FastClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now() + skew_; }
  void sleepFor(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(d / 20);
    skew_ += d - d / 20;
  }

 private:
  std::chrono::nanoseconds skew_{0};
};

// Detached children finish on their own time: wait (bounded) for a file.
inline bool waitForFile(const std::string& path) {
  struct stat st;
  for (int i = 0; i < 1000; ++i) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline void makeDir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// The stand-in `open` that does nothing but record its arguments and the
// PATH it was given, one per line, to $OPEN_LOG.
inline const char kRecordingOpen[] =
    "#!/bin/bash\n"
    "printf '%s\\n' \"$@\" \"PATH=$PATH\" > \"$OPEN_LOG\"\n";

// The stand-in `open` that also runs the script with bash in the
// background, the way Terminal would, with Terminal's own search path.
inline const char kRunningOpen[] =
    "#!/bin/bash\n"
    "printf '%s\\n' \"$@\" \"PATH=$PATH\" > \"$OPEN_LOG\"\n"
    "[ \"$1\" = -a ] && shift 2\n"
    "cd \"$TERMINAL_CWD\" || exit 1\n"
    "PATH=/usr/bin:/bin /usr/bin/nohup /bin/bash \"$1\" >/dev/null 2>&1 &\n";

// A sandbox: TMPDIR, two prefixes (p1 preferred), and `stubs` as the only
// element of PATH, so that no real brew, node, npm or open is ever found.
class PrereqSandbox {
 public:
  ScopedTempDir root;
  const std::string tmp = root / "tmp";
  const std::string stubs = root / "stubs";
  const std::string p1 = root / "p1";
  const std::string p2 = root / "p2";
  const std::string work = root / "work";
  const std::string openLog = root / "open.log";
  HookClock clock;

  PrereqSandbox()
      : tmpdirDone_((makeDir(tmp), makeDir(stubs), makeDir(p1), makeDir(p2), makeDir(work), true)),
        tmpdir_("TMPDIR", tmp.c_str()),
        path_("PATH", stubs.c_str()),
        openLogEnv_("OPEN_LOG", openLog.c_str()),
        cwdEnv_("TERMINAL_CWD", work.c_str()) {}

  ToolSite site() { return {{p1, p2}, &clock}; }
  Prefixes prefixes() const { return {p1, p2}; }

  void stub(const std::string& name, const std::string& script) {
    writeExecutable(stubs + "/" + name, script);
  }
  // A command in a prefix's bin folder (made if missing).
  std::string install(const std::string& prefix, const std::string& name,
                      const std::string& script) {
    makeDir(prefix + "/bin");
    writeExecutable(prefix + "/bin/" + name, script);
    return prefix + "/bin/" + name;
  }
  // The step folders the runner made in TMPDIR, as full paths.
  std::vector<std::string> stepFolders() const {
    std::vector<std::string> out;
    for (auto& n : entriesWithPrefix(tmp, "tarnwick-setup-step")) out.push_back(tmp + "/" + n);
    return out;
  }
  // What Terminal does when the body has ended: the done marker.
  void finishStep(const std::string& status = "0") const {
    for (auto& f : stepFolders()) std::ofstream(f + "/done") << status << "\n";
  }

 private:
  bool tmpdirDone_;
  ScopedEnv tmpdir_, path_, openLogEnv_, cwdEnv_;
};

inline std::string nodePrinting(const std::string& version) {
  return "#!/bin/bash\necho " + version + "\n";
}

}  // namespace tarnwick::testing
