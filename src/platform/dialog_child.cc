#include "platform/dialog_child.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace tarnwick {

namespace {

// How long close() lets a progress window end by itself at end of input,
// then after SIGTERM; SIGKILL follows.
constexpr std::chrono::milliseconds kEndOfInputWait{2000};
constexpr std::chrono::milliseconds kTerminateWait{1000};

// What is kept of a dialog program's output: an answer (a list item, an
// entry's text) is far shorter than its bound, and only the end of its
// standard error explains a failure; a program that warns on every redraw
// while the dialog stays open cannot grow the wizard without bound.
constexpr size_t kMaxAnswerBytes = 4 << 20;
constexpr size_t kKeptErrorBytes = 64 << 10;

// How long a dialog program's pipes are read once it has ended. A helper it
// started inherits them and may hold them open long after; what the program
// wrote before its end is its answer.
constexpr std::chrono::milliseconds kReadAfterExit{1000};

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Holds SIGPIPE back for this thread while it lives; a SIGPIPE that became
// pending meanwhile is taken back before the old mask returns. On Linux a
// write to a pipe nobody reads raises SIGPIPE in the writing thread alone,
// so this keeps a window the user closed early from ending the wizard
// whatever the signal's disposition. macOS raises it on the process, where
// any thread that does not block it may take it: there the input pipe's
// F_SETNOSIGPIPE (Child::start) keeps it from being raised at all, and the
// wizard ignores SIGPIPE besides.
class BrokenPipeHold {
 public:
  BrokenPipeHold() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~BrokenPipeHold() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        int sig = 0;
        sigwait(&pipeOnly_, &sig);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BrokenPipeHold(const BrokenPipeHold&) = delete;
  BrokenPipeHold& operator=(const BrokenPipeHold&) = delete;

 private:
  sigset_t pipeOnly_, previous_;
  bool wasPending_ = false;
};

// Child::writeAvailable under the hold: never waits, never raises SIGPIPE.
Result<size_t> writeAvailableIgnoringBrokenPipe(Child& child, std::string_view data) {
  BrokenPipeHold hold;
  return child.writeAvailable(data);
}

}  // namespace

DialogRun runDialogProgram(const Command& cmd, std::string_view input) {
  DialogRun run;
  Child::Options options;
  options.pipeInput = true;
  options.pipeOutput = true;
  options.pipeError = true;
  options.keepOutput = kMaxAnswerBytes;
  options.keepError = kKeptErrorBytes;
  options.readAfterExit = kReadAfterExit;
  auto started = Child::start(cmd, options);
  if (started.err) {
    run.startErr = started.err;
    return run;
  }
  // A program that ends without reading its input (no display) is no
  // failure of ours: its exit status tells what happened.
  Child::Finished done;
  {
    BrokenPipeHold hold;
    done = started.value.finish(input);
  }
  run.status = done.status;
  run.exitCode = done.exitCode;
  if (done.outputCut) {
    run.status = Error("answer longer than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    run.exitCode = -1;
  }
  run.output = std::move(done.output);
  run.errorOutput = std::move(done.errorOutput);
  return run;
}

// The rest of a line the pipe took only in part goes before anything else,
// so that lines never mix.
void PipedProgress::setText(const std::string& text) {
  if (gone_ || !child_.running()) return;
  if (!unsent_.empty()) {
    size_t n = 0;
    if (!send(unsent_, &n)) return;
    unsent_.erase(0, n);
    if (!unsent_.empty()) return;
  }
  const std::string line = line_(text);
  size_t n = 0;
  if (send(line, &n) && n > 0) unsent_ = line.substr(n);
}

// Waiting for the program keeps two dialogs from ever being on screen
// together.
void PipedProgress::close() {
  if (!child_.running()) return;
  child_.closeInput();
  if (child_.waitFor(kEndOfInputWait)) return;
  child_.signal(SIGTERM);
  if (child_.waitFor(kTerminateWait)) return;
  child_.signal(SIGKILL);
  (void)child_.finish();
}

// False when the window has gone away.
bool PipedProgress::send(std::string_view data, size_t* written) {
  Result<size_t> wrote = writeAvailableIgnoringBrokenPipe(child_, data);
  if (wrote.err) {
    gone_ = true;
    unsent_.clear();
    return false;
  }
  *written = wrote.value;
  return true;
}

std::string stripOneNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Error dialogFailure(std::string_view program, const DialogRun& run) {
  std::string before = std::string(program) + " failed: ";
  if (run.startErr) return Error::wrap(before, run.startErr);
  std::string detail = trim(run.errorOutput);
  return Error::wrap(before, run.status, detail.empty() ? "" : ": " + detail);
}

}  // namespace tarnwick
