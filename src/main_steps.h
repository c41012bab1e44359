// The wizard's steps that talk to the user: each shows its own questions
// and progress dialogs and hands back an error, or a value, to the driver.
#pragma once

#include <string>

#include "platform/dialog.h"
#include "platform/error.h"

namespace tarnwick {

// Prerequisites.
Error ensureHomebrewStep(Dialogs& dialogs);
Error ensureNodeStep(Dialogs& dialogs);
Error installTarnwickStep(Dialogs& dialogs);

// Service account and model choice.
Result<std::string> apiKeyStep(Dialogs& dialogs, const std::string& baseURL);
Result<std::string> modelPickStep(Dialogs& dialogs, const std::string& baseURL,
                                  const std::string& apiKey);
Result<bool> sandboxStep(Dialogs& dialogs);

}  // namespace tarnwick
