// The service account steps: API key, model and sandbox level.
#include "main_steps.h"

namespace tarnwick {

Result<std::string> apiKeyStep(Dialogs&, const std::string&) {
  return {"", Error("not built yet: apiKeyStep")};
}
Result<std::string> modelPickStep(Dialogs&, const std::string&, const std::string&) {
  return {"", Error("not built yet: modelPickStep")};
}
Result<bool> sandboxStep(Dialogs&) { return {false, Error("not built yet: sandboxStep")}; }

}  // namespace tarnwick
