#include "platform/dialog_child.h"

#include <pthread.h>
#include <signal.h>


namespace tarnwick {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

DialogRun runDialogProgram(const Command& cmd, std::string_view input) {
  DialogRun run;
  Child::Options options;
  options.pipeInput = true;
  options.pipeOutput = true;
  options.pipeError = true;
  auto started = Child::start(cmd, options);
  if (started.err) {
    run.startErr = started.err;
    return run;
  }
  // A program that ends without reading its input (no display) is no
  // failure of ours: its exit status tells what happened.
  if (!input.empty()) (void)writeIgnoringBrokenPipe(started.value, input);
  Child::Finished done = started.value.finish();
  run.status = done.status;
  run.exitCode = done.exitCode;
  run.output = std::move(done.output);
  run.errorOutput = std::move(done.errorOutput);
  return run;
}

Error writeIgnoringBrokenPipe(Child& child, std::string_view data) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  Error err = child.write(data);
  if (err && !wasPending) {
    // Take back the SIGPIPE this write raised before unblocking.
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipeOnly, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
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
