#include "platform/dialog_osascript.h"

#include <cstdlib>

#include "platform/dialog_child.h"
#include "platform/process.h"

namespace tarnwick {

namespace {

class OsascriptProgress : public ProgressDialog {
 public:
  explicit OsascriptProgress(Child child) : child_(std::move(child)) {}
  ~OsascriptProgress() override { close(); }

  void setText(const std::string& text) override {
    if (gone_ || !child_.running()) return;
    // A panel that failed or went away is no failure of the step.
    if (writeIgnoringBrokenPipe(child_, osascriptProgressLine(text))) gone_ = true;
  }

  // End of input takes the panel down; waiting for osascript to exit keeps
  // two dialogs from ever being on screen together.
  void close() override {
    if (child_.running()) child_.finish();
  }

 private:
  Child child_;
  bool gone_ = false;
};

class OsascriptDialogs : public Dialogs {
 public:
  explicit OsascriptDialogs(std::string path) : path_(std::move(path)) {}

  Error question(const QuestionDialog& d) override { return run(osascriptQuestionScript(d)).err; }
  Error information(const MessageDialog& d) override {
    return run(osascriptMessageScript(d, false)).err;
  }
  Error error(const MessageDialog& d) override { return run(osascriptMessageScript(d, true)).err; }
  Result<std::string> entry(const EntryDialog& d) override { return run(osascriptEntryScript(d)); }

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
    // Our scripts exit 1 silently for the user's cancel alone; osascript's
    // own failures (no GUI session, a script error) say something.
    if (r.exitCode == 1 && r.errorOutput.find_first_not_of(" \t\r\n") == std::string::npos) {
      return {"", Error(kDialogCanceled)};
    }
    return {"", dialogFailure("osascript", r)};
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<Dialogs> makeOsascriptDialogs(std::string osascriptPath) {
  return std::make_unique<OsascriptDialogs>(std::move(osascriptPath));
}

}  // namespace tarnwick
