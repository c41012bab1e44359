#include "platform/dialog_osascript.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "platform/dialog_child.h"
#include "platform/process.h"

namespace tarnwick {

namespace {

// How long close() lets the panel end by itself at end of input, then
// after SIGTERM; SIGKILL follows.
constexpr std::chrono::milliseconds kEndOfInputWait{2000};
constexpr std::chrono::milliseconds kTerminateWait{1000};

class OsascriptProgress : public ProgressDialog {
 public:
  explicit OsascriptProgress(Child child) : child_(std::move(child)) {}
  ~OsascriptProgress() override { close(); }

  // Never waits on the panel. Only the newest text matters, so a text that
  // finds the pipe full (a panel that stopped reading) is dropped; the rest
  // of a line the pipe took only in part goes before anything else, so that
  // lines never mix.
  void setText(const std::string& text) override {
    if (gone_ || !child_.running()) return;
    if (!unsent_.empty()) {
      size_t n = 0;
      if (!send(unsent_, &n)) return;
      unsent_.erase(0, n);
      if (!unsent_.empty()) return;
    }
    const std::string line = osascriptProgressLine(text);
    size_t n = 0;
    if (send(line, &n) && n > 0) unsent_ = line.substr(n);
  }

  // End of input takes the panel down; waiting for osascript keeps two
  // dialogs from ever being on screen together, and the wait is bounded:
  // a panel that does not end is stopped, and always reaped.
  void close() override {
    if (!child_.running()) return;
    child_.closeInput();
    if (child_.waitFor(kEndOfInputWait)) return;
    child_.signal(SIGTERM);
    if (child_.waitFor(kTerminateWait)) return;
    child_.signal(SIGKILL);
    (void)child_.finish();
  }

 private:
  // False when the panel has gone away, which is no failure of the step.
  bool send(std::string_view data, size_t* written) {
    Result<size_t> wrote = writeAvailableIgnoringBrokenPipe(child_, data);
    if (wrote.err) {
      gone_ = true;
      unsent_.clear();
      return false;
    }
    *written = wrote.value;
    return true;
  }

  Child child_;
  std::string unsent_;
  bool gone_ = false;
};

class OsascriptDialogs : public Dialogs {
 public:
  OsascriptDialogs(std::string path, int givingUpAfter)
      : path_(std::move(path)), givingUpAfter_(givingUpAfter) {}

  Error question(const QuestionDialog& d) override {
    return run(osascriptQuestionScript(d, givingUpAfter_)).err;
  }
  Error information(const MessageDialog& d) override {
    return run(osascriptMessageScript(d, false, givingUpAfter_)).err;
  }
  Error error(const MessageDialog& d) override {
    return run(osascriptMessageScript(d, true, givingUpAfter_)).err;
  }
  Result<std::string> entry(const EntryDialog& d) override {
    return run(osascriptEntryScript(d, givingUpAfter_));
  }

  Result<std::string> list(const ListDialog& d) override {
    auto chosen = run(osascriptListScript(d));
    if (chosen.err || chosen.value.empty()) return chosen;
    char* end = nullptr;
    unsigned long index = std::strtoul(chosen.value.c_str(), &end, 10);
    if (*end != '\0' || index >= d.items.size()) {
      return {"", Error("osascript failed: unexpected choice " + quote(chosen.value))};
    }
    return {d.items[index], {}};
  }

  Result<std::unique_ptr<ProgressDialog>> progress(const std::string& title) override {
    Child::Options options;
    options.pipeInput = true;  // the text channel; nothing reads its output while it runs
    auto started = Child::start(
        {path_, {"-l", "JavaScript", "-e", osascriptProgressScript(title)}, currentEnvironment()},
        options);
    if (started.err) return {nullptr, Error::wrap("osascript failed: ", started.err)};
    return {std::make_unique<OsascriptProgress>(std::move(started.value)), {}};
  }

 private:
  Result<std::string> run(const std::string& script) {
    DialogRun r = runDialogProgram({path_, {"-l", "JavaScript"}, currentEnvironment()}, script);
    if (r.startErr) return {"", dialogFailure("osascript", r)};
    if (r.exitCode == 0) return {stripOneNewline(std::move(r.output)), {}};
    // Our own status for the user's cancel, whatever else osascript wrote
    // on standard error (it has printed harmless warnings there).
    if (r.exitCode == kOsascriptCanceledStatus) return {"", Error(kDialogCanceled)};
    return {"", dialogFailure("osascript", r)};
  }

  std::string path_;
  int givingUpAfter_;
};

}  // namespace

std::unique_ptr<Dialogs> makeOsascriptDialogs(std::string osascriptPath, int givingUpAfter) {
  return std::make_unique<OsascriptDialogs>(std::move(osascriptPath), givingUpAfter);
}

}  // namespace tarnwick
