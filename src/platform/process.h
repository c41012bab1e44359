// Child processes. A child gets exactly the arguments and the complete
// environment it is given, nothing on standard input unless a pipe is asked
// for, and no descriptor of the wizard. Its output never reaches the
// wizard's own: what is not captured goes to /dev/null. Failures read
// "exit status N" for a non-zero exit and "signal: NAME" for a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace tarnwick {

struct Command {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // arguments after the program name
  std::vector<std::string> env;   // complete environment, NAME=value
};

// Where a child's output goes.
enum class Capture {
  stdoutOnly,  // standard output captured, standard error discarded
  combined,    // both captured together, interleaved through one pipe
};

struct ProcessResult {
  std::string output;
  Error err;  // none when the child exited with status 0
};

// Runs `cmd` and waits for it without a time-out.
ProcessResult runProcess(const Command& cmd, Capture capture);

// Starts `cmd` with all three standard streams on /dev/null and does not
// wait for it; it is never left behind as a zombie. The error is only the
// failure to start it.
Error startDetached(const Command& cmd);

// A running child with optional pipes, for callers that talk to it while
// it runs (the progress dialog). The destructor closes the pipes and waits.
// Owns a child's process id until it has been waited for.
class UniquePid {
 public:
  UniquePid() = default;
  explicit UniquePid(pid_t pid) : pid_(pid) {}
  UniquePid(UniquePid&& o) noexcept : pid_(o.release()) {}
  UniquePid& operator=(UniquePid&& o) noexcept;
  ~UniquePid();
  pid_t get() const { return pid_; }
  pid_t release() {
    pid_t p = pid_;
    pid_ = -1;
    return p;
  }
  // Waits for the child and returns its raw wait status.
  int wait();
  // Waits at most `timeout` for the child to end: its raw wait status once
  // it has ended (it is then reaped), nothing while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child; nothing once it has been reaped, so that a
  // reused process id is never hit.
  void signal(int sig);

 private:
  pid_t pid_ = -1;
};

class Child {
 public:
  struct Options {
    bool pipeInput = false;   // else /dev/null
    bool pipeOutput = false;  // else /dev/null
    bool pipeError = false;   // else /dev/null
    bool mergeError = false;  // standard error into the output pipe
    // What finish() keeps: the first keepOutput bytes of the output and the
    // last keepError bytes of standard error. The rest is still read, so
    // that the child never waits on a full pipe, and dropped.
    size_t keepOutput = SIZE_MAX;
    size_t keepError = SIZE_MAX;
    // How long finish() goes on reading once the child has ended; none: to
    // the end of its pipes, which a process it left behind holds open for
    // as long as that lives.
    std::optional<std::chrono::milliseconds> readAfterExit;
  };
  struct Finished {
    std::string output;
    std::string errorOutput;
    bool outputCut = false;  // the output was longer than keepOutput
    Error status;            // "exit status N" / "signal: NAME", none for 0
    int exitCode = -1;       // the exit status; -1 when ended by a signal
  };

  static Result<Child> start(const Command& cmd, Options options);

  Child() = default;
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes to the child's input, waiting while the pipe is full; an error
  // when the child has gone away. Only for a child whose output cannot fill
  // its pipe meanwhile: finish(input) feeds any child.
  Error write(std::string_view data);
  // Writes what the input pipe takes now and never waits on it again: the
  // number of bytes written, 0 when the pipe is full; an error when the
  // child has gone away. Up to PIPE_BUF bytes go all at once or not at all.
  Result<size_t> writeAvailable(std::string_view data);
  void closeInput();
  // Writes `input` (when the input is a pipe still open) as the child takes
  // it, closes the input, reads the output pipes to their end (or until
  // Options::readAfterExit has passed since the child ended) and waits for
  // the child. Input and output travel in one loop, so neither side waits
  // on the other whatever order the child reads and writes in. What a child
  // that closed its input or ended does not take is dropped. On Linux such
  // a write raises SIGPIPE in the calling thread; on macOS the wizard's end
  // of an input pipe never raises it (F_SETNOSIGPIPE).
  Finished finish(std::string_view input = {});
  // Waits at most `timeout` for the child to end, reading nothing from its
  // pipes meanwhile; true once it has ended (running() is then false and
  // finish() reports how it ended).
  bool waitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child while it has not been reaped.
  void signal(int sig) { pid_.signal(sig); }
  bool running() const { return pid_.get() > 0; }

 private:
  int msUntilReadingStops(std::optional<std::chrono::steady_clock::time_point>& stop);

  UniquePid pid_;
  UniqueFd in_, out_, err_;
  size_t keepOutput_ = SIZE_MAX, keepError_ = SIZE_MAX;
  std::optional<std::chrono::milliseconds> readAfterExit_;
  std::optional<int> endStatus_;  // the wait status, once waitFor() saw the end
};

// The wizard's environment as NAME=value texts, in the platform's order.
std::vector<std::string> currentEnvironment();

// The ordinary search-path lookup on the wizard's own PATH: the first
// element holding `name` as an executable non-folder, joined with it (an
// empty element is the current folder). "" when not found.
std::string lookPath(std::string_view name);

// `name` found with lookPath, with `args` and the wizard's own environment:
// how the wizard runs the system's commands (open, launchctl). An error
// when `name` is not on the search path.
Result<Command> systemCommand(std::string_view name, std::vector<std::string> args);

}  // namespace tarnwick
