#include "mac_presser.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

namespace tarnwick {

namespace {

// Ends the list dialog the self-check waits on: at that moment it is our
// only child (the presser has been reaped), and the dialog layer keeps its
// process to itself, so it is found by its parent.
void closeOurDialogs() {
  const std::string pgrep = lookPath("pgrep");
  if (pgrep.empty()) return;
  ProcessResult r = runProcess({pgrep, {"-P", std::to_string(::getpid())}, currentEnvironment()},
                               Capture::stdoutOnly);
  std::istringstream pids(r.output);
  for (long pid = 0; pids >> pid;) {
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
}

}  // namespace

PresserMonitor::PresserMonitor(RunningPresser presser, std::string title)
    : title_(std::move(title)),
      thread_([this, p = std::move(presser)]() mutable { watch(std::move(p)); }) {}

std::string PresserMonitor::dialogEnded(Pressed* pressed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogDone_ = true;
  }
  changed_.notify_one();
  thread_.join();
  *pressed = pressed_;
  return failure_;
}

void PresserMonitor::watch(RunningPresser presser) {
  auto got = presser.finish(std::chrono::seconds(45));
  std::string why;
  if (got.err) {
    why = "the key presser failed: " + got.err.text();
  } else if (got.value.error) {
    why = "the key presser was refused: " + describe(*got.value.error);
  } else if (!got.value.pressed) {
    why = "the key presser found no window \"" + title_ + "\"";
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!got.err) pressed_ = got.value;
  if (why.empty() &&
      !changed_.wait_for(lock, std::chrono::seconds(10), [this] { return dialogDone_; })) {
    why = "the key did not close the dialog within 10 s";
  }
  if (why.empty() || dialogDone_) return;
  failure_ = why;
  lock.unlock();
  closeOurDialogs();
}

}  // namespace tarnwick
