// Placeholder until the toolkit backends land: every dialog fails to show.
#include "platform/dialog.h"

namespace tarnwick {
namespace {
class NoDialogs : public Dialogs {
 public:
  Error question(const QuestionDialog&) override { return Error("no dialog backend"); }
  Error information(const MessageDialog&) override { return Error("no dialog backend"); }
  Error error(const MessageDialog&) override { return Error("no dialog backend"); }
  Result<std::string> entry(const EntryDialog&) override { return {"", Error("no dialog backend")}; }
  Result<std::string> list(const ListDialog&) override { return {"", Error("no dialog backend")}; }
  Result<std::unique_ptr<ProgressDialog>> progress(const std::string&) override {
    return {nullptr, Error("no dialog backend")};
  }
};
}  // namespace
std::unique_ptr<Dialogs> makeSystemDialogs() { return std::make_unique<NoDialogs>(); }
}  // namespace tarnwick
