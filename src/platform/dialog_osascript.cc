#include "platform/dialog_osascript.h"

#include <cstdint>

#include "platform/dialog_child.h"
#include "platform/process.h"

namespace tarnwick {

namespace {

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
    std::optional<size_t> index = osascriptListChoice(chosen.value, d.items.size());
    if (!index) return {"", Error("osascript failed: unexpected choice " + quote(chosen.value))};
    return {d.items[*index], {}};
  }

  Result<std::unique_ptr<ProgressDialog>> progress(const std::string& title) override {
    Child::Options options;
    options.pipeInput = true;  // the text channel; nothing reads its output while it runs
    auto started = Child::start(
        {path_, {"-l", "JavaScript", "-e", osascriptProgressScript(title)}, currentEnvironment()},
        options);
    if (started.err) return {nullptr, Error::wrap("osascript failed: ", started.err)};
    return {std::make_unique<PipedProgress>(std::move(started.value), osascriptProgressLine), {}};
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

std::optional<size_t> osascriptListChoice(std::string_view answer, size_t count) {
  if (answer.empty()) return std::nullopt;
  size_t index = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t digit = static_cast<size_t>(c - '0');
    if (index > (SIZE_MAX - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  if (index >= count) return std::nullopt;
  return index;
}

std::unique_ptr<Dialogs> makeOsascriptDialogs(std::string osascriptPath, int givingUpAfter) {
  return std::make_unique<OsascriptDialogs>(std::move(osascriptPath), givingUpAfter);
}

}  // namespace tarnwick
