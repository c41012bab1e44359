#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

extern char** environ;

namespace tarnwick {

namespace {

Error startError(const std::string& path, int errnum) { return systemError("exec", path, errnum); }

struct Pipe {
  UniqueFd read, write;
};

Error makePipe(Pipe* p) {
  int fds[2];
  if (::pipe(fds) != 0) return systemError("pipe", "", errno);
  p->read.reset(fds[0]);
  p->write.reset(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {};
}

// The argument and environment vectors, built before fork: a child of a
// process that may have other threads must not allocate.
class ExecVectors {
 public:
  explicit ExecVectors(const Command& cmd) : argv_{cmd.path}, env_(cmd.env) {
    argv_.insert(argv_.end(), cmd.args.begin(), cmd.args.end());
    for (auto& t : argv_) cargv_.push_back(t.data());
    cargv_.push_back(nullptr);
    for (auto& t : env_) cenv_.push_back(t.data());
    cenv_.push_back(nullptr);
  }
  const char* path() const { return argv_.front().c_str(); }
  char* const* argv() const { return cargv_.data(); }
  char* const* envp() const { return cenv_.data(); }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> cargv_, cenv_;
};

// In the child: wire up 0, 1, 2, drop everything else, restore default
// signal handling and run the program. Reports exec failure on `report`.
// Only async-signal-safe calls from here on.
[[noreturn]] void execChild(const ExecVectors& exec, int in, int out, int err, int report) {
  // Lift every source above the standard descriptors first: when the
  // wizard itself runs with 0, 1 or 2 closed, a pipe or /dev/null may sit
  // there, and wiring one slot would clobber another (or keep CLOEXEC).
  int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  const int src[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                      ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
  for (int fd = 0; fd < 3; ++fd) {
    if (src[fd] < 0 || ::dup2(src[fd], fd) < 0) {
      int e = errno;
      if (rep >= 0) (void)!::write(rep, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (rep >= 0) {
    ::dup2(rep, 3);
    rep = 3;
    ::fcntl(rep, F_SETFD, FD_CLOEXEC);
  }
  // close_range would close the report pipe too; close from 4 when it is 3.
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, rep == 3 ? 4U : 3U, ~0U, 0U) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = rep == 3 ? 4 : 3; fd < max && fd < 65536; ++fd) ::close(fd);
  }
#else
  {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = rep == 3 ? 4 : 3; fd < max; ++fd) ::close(fd);
  }
#endif
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(exec.path(), exec.argv(), exec.envp());
  int e = errno;
  if (rep >= 0) (void)!::write(rep, &e, sizeof e);
  ::_exit(127);
}

// Reads the exec report: 0 when the program started, else its errno.
int readExecReport(UniqueFd& report) {
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report.get(), &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// Starts the program with `stdio` as its 0, 1 and 2 and nothing else of
// ours, default signal handling and no blocked signals.
#if defined(__APPLE__)
#define TARNWICK_SPAWN_CLOSES_OTHERS 1  // POSIX_SPAWN_CLOEXEC_DEFAULT
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
#if __GLIBC_PREREQ(2, 34)
#define TARNWICK_SPAWN_CLOSES_OTHERS 1  // posix_spawn_file_actions_addclosefrom_np
#endif
#endif

#if defined(TARNWICK_SPAWN_CLOSES_OTHERS)

// posix_spawn starts the program without copying the wizard, and reports
// a failed exec as its result.
class SpawnSettings {
 public:
  SpawnSettings() {
    err_ = ::posix_spawn_file_actions_init(&actions_);
    if (err_) return;
    err_ = ::posix_spawnattr_init(&attr_);
    if (err_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  ~SpawnSettings() {
    if (err_) return;
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  int init() const { return err_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  int err_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<pid_t> spawnChild(const ExecVectors& exec, const int (&stdio)[3]) {
  // A source sitting at 0, 1 or 2 (the wizard runs with those closed) is
  // lifted above them first, so that wiring one slot cannot clobber another.
  UniqueFd lifted[3];
  int src[3];
  for (int k = 0; k < 3; ++k) {
    src[k] = stdio[k];
    if (src[k] < 3) {
      lifted[k].reset(::fcntl(src[k], F_DUPFD_CLOEXEC, 3));
      if (!lifted[k]) return {-1, systemError("fcntl", "", errno)};
      src[k] = lifted[k].get();
    }
  }
  SpawnSettings s;
  int e = s.init();
  for (int k = 0; k < 3 && !e; ++k) e = ::posix_spawn_file_actions_adddup2(s.actions(), src[k], k);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // Only the descriptors the actions name reach the program.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(s.actions(), 3);
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (!e) e = ::posix_spawnattr_setsigdefault(s.attr(), &all);
  if (!e) e = ::posix_spawnattr_setsigmask(s.attr(), &none);
  if (!e) e = ::posix_spawnattr_setflags(s.attr(), flags);
  pid_t pid = -1;
  if (!e) e = ::posix_spawn(&pid, exec.path(), s.actions(), s.attr(), exec.argv(), exec.envp());
  if (e) return {-1, startError(exec.path(), e)};
  return {pid, {}};
}

#else

// Without a way to close the other descriptors in posix_spawn: fork, and
// the exec's failure comes back through a close-on-exec pipe.
Result<pid_t> spawnChild(const ExecVectors& exec, const int (&stdio)[3]) {
  Pipe report;
  if (Error e = makePipe(&report)) return {-1, e};
  pid_t pid = ::fork();
  if (pid < 0) return {-1, startError(exec.path(), errno)};
  if (pid == 0) execChild(exec, stdio[0], stdio[1], stdio[2], report.write.get());
  report.write.reset();
  if (int e = readExecReport(report.read)) {
    UniquePid(pid).wait();
    return {-1, startError(exec.path(), e)};
  }
  return {pid, {}};
}

#endif

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return nullptr;
  }
}

// A non-folder with an execute bit that this user may actually execute.
bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) &&
         ::access(p.c_str(), X_OK) == 0;
}

// The cause text for a wait status: "exit status N" or "signal: NAME".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    return std::string("signal: ") + (name ? name : "signal " + std::to_string(sig));
  }
  return "unknown wait status " + std::to_string(status);
}

}  // namespace


UniquePid& UniquePid::operator=(UniquePid&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) wait();
    pid_ = o.release();
  }
  return *this;
}

UniquePid::~UniquePid() {
  if (pid_ > 0) wait();
}

int UniquePid::wait() {
  int status = 0;
  if (pid_ <= 0) return 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::optional<int> UniquePid::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Polled: waiting on one child with a time limit has no portable call.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void UniquePid::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Result<Child> Child::start(const Command& cmd, Options options) {
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return {Child(), systemError("open", "/dev/null", errno)};
  Pipe in, out, err;
  if (options.pipeInput) {
    if (Error e = makePipe(&in)) return {Child(), e};
  }
  if (options.pipeOutput) {
    if (Error e = makePipe(&out)) return {Child(), e};
  }
  if (options.pipeError && !options.mergeError) {
    if (Error e = makePipe(&err)) return {Child(), e};
  }

  const int childIn = options.pipeInput ? in.read.get() : devnull.get();
  const int childOut = options.pipeOutput ? out.write.get() : devnull.get();
  const int childErr = options.mergeError ? childOut
                       : options.pipeError ? err.write.get()
                                           : devnull.get();

  auto started = spawnChild(ExecVectors(cmd), {childIn, childOut, childErr});
  if (started.err) return {Child(), started.err};

  Child child;
  child.pid_ = UniquePid(started.value);
  child.in_ = std::move(in.write);
#if defined(F_SETNOSIGPIPE)
  // macOS sends SIGPIPE for a write to a closed pipe to the whole process,
  // not to the writing thread (XNU's write path calls psignal on the
  // process unless the open file has FG_NOSIGPIPE, which this sets), so
  // holding it back in one thread is not enough: this end fails with EPIPE
  // instead.
  if (child.in_) ::fcntl(child.in_.get(), F_SETNOSIGPIPE, 1);
#endif
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
  child.keepOutput_ = options.keepOutput;
  child.keepError_ = options.keepError;
  child.readAfterExit_ = options.readAfterExit;
  return {std::move(child), {}};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    keepOutput_ = other.keepOutput_;
    keepError_ = other.keepError_;
    readAfterExit_ = other.readAfterExit_;
    pid_ = std::move(other.pid_);
    endStatus_ = std::exchange(other.endStatus_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_.get() > 0) finish();
}

Error Child::write(std::string_view data) {
  if (!in_) return Error("input closed");
  while (!data.empty()) {
    ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Child::writeAvailable(std::string_view data) {
  if (!in_) return {0, Error("input closed")};
  int flags = ::fcntl(in_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(in_.get(), F_SETFL, flags | O_NONBLOCK);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(in_.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return {written, systemError("write", "", errno)};
    }
    written += static_cast<size_t>(n);
  }
  return {written, {}};
}

void Child::closeInput() { in_.reset(); }

bool Child::waitFor(std::chrono::milliseconds timeout) {
  if (!endStatus_) endStatus_ = pid_.waitFor(timeout);
  return endStatus_.has_value();
}

// For finish() with a bound after the child's end: how long the next wait
// on the pipes may last, 0 once reading is to stop. There is no portable
// way to wait for a pipe and a child's end together, so until the child
// has ended it is looked at every kExitCheck; from then on the waits run
// out with the bound.
int Child::msUntilReadingStops(std::optional<std::chrono::steady_clock::time_point>& stop) {
  constexpr std::chrono::milliseconds kExitCheck{100};
  const auto now = std::chrono::steady_clock::now();
  if (!stop) {
    if (!waitFor(std::chrono::milliseconds(0))) return static_cast<int>(kExitCheck.count());
    stop = now + *readAfterExit_;
  }
  if (now >= *stop) return 0;
  // Rounded up, so that a wait never ends just short of the bound.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(*stop - now).count());
}

Child::Finished Child::finish(std::string_view input) {
  Finished done;
  if (input.empty()) closeInput();
  // Feed the input and read both output pipes in one loop, so that no pipe
  // can fill up and leave the child and us each waiting on the other.
  char buf[65536];
  std::optional<std::chrono::steady_clock::time_point> stopReading;
  while (in_ || out_ || err_) {
    const int waitMs = readAfterExit_ ? msUntilReadingStops(stopReading) : -1;
    if (waitMs == 0) break;
    pollfd fds[3];
    UniqueFd* owners[3];
    int n = 0;
    for (UniqueFd* fd : {&out_, &err_}) {
      if (*fd) {
        owners[n] = fd;
        fds[n++] = {fd->get(), POLLIN, 0};
      }
    }
    if (in_) {
      owners[n] = &in_;
      fds[n++] = {in_.get(), POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      UniqueFd& fd = *owners[k];
      if (&fd == &in_) {
        // A child that closed its input or ended takes no more of it: the
        // rest is dropped, and its exit status tells what happened.
        Result<size_t> wrote = writeAvailable(input);
        input.remove_prefix(wrote.value);
        if (wrote.err || input.empty()) closeInput();
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0 && &fd == &out_) {
        const size_t room = keepOutput_ - std::min(keepOutput_, done.output.size());
        if (static_cast<size_t>(r) > room) done.outputCut = true;
        done.output.append(buf, std::min(static_cast<size_t>(r), room));
      } else if (r > 0) {
        done.errorOutput.append(buf, static_cast<size_t>(r));
        if (done.errorOutput.size() > keepError_) {
          done.errorOutput.erase(0, done.errorOutput.size() - keepError_);
        }
      } else if (r == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  in_.reset();
  out_.reset();
  err_.reset();
  int status = endStatus_ ? *endStatus_ : pid_.wait();
  if (WIFEXITED(status)) done.exitCode = WEXITSTATUS(status);
  if (done.exitCode != 0) done.status = Error(describeWaitStatus(status));
  return done;
}

ProcessResult runProcess(const Command& cmd, Capture capture) {
  Child::Options options;
  options.pipeOutput = true;
  options.mergeError = capture == Capture::combined;
  auto started = Child::start(cmd, options);
  if (started.err) return {"", started.err};
  Child::Finished done = started.value.finish();
  return {std::move(done.output), done.status};
}

Error startDetached(const Command& cmd) {
  // The intermediate child starts the program and exits at once, so the
  // program is adopted by init and never becomes our zombie.
  Pipe report;
  if (Error e = makePipe(&report)) return e;
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return systemError("open", "/dev/null", errno);
  const ExecVectors exec(cmd);
  pid_t middle = ::fork();
  if (middle < 0) return startError(cmd.path, errno);
  if (middle == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      (void)!::write(report.write.get(), &e, sizeof e);
      ::_exit(1);
    }
    if (pid == 0) execChild(exec, devnull.get(), devnull.get(), devnull.get(), report.write.get());
    ::_exit(0);
  }
  UniquePid reaper(middle);
  report.write.reset();
  int e = readExecReport(report.read);
  reaper.wait();
  return e ? startError(cmd.path, e) : Error();
}

Result<Command> systemCommand(std::string_view name, std::vector<std::string> args) {
  std::string path = lookPath(name);
  if (path.empty()) {
    return {{}, Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH")};
  }
  return {{std::move(path), std::move(args), currentEnvironment()}, {}};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string lookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return isExecutableFile(p) ? p : "";
  }
  const std::string path = getEnv("PATH");
  size_t i = 0;
  while (true) {
    size_t j = path.find(':', i);
    std::string dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath({dir, name});
    if (isExecutableFile(candidate)) return candidate;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return "";
}

}  // namespace tarnwick
