// The wizard driver: the welcome question, the steps in their fixed order,
// the autostart question, the closing dialog, and the failure dialog with
// the prefix of the stage that failed. The steps are reached through a
// table so that tests can replace any of them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/dialog.h"
#include "platform/error.h"

namespace tarnwick {

struct WizardSteps {
  std::function<Error()> ensureHomebrewStep;
  std::function<Error()> ensureNodeStep;
  std::function<Error()> installTarnwickStep;
  std::function<std::string()> resolveBaseURL;
  std::function<Result<std::string>(const std::string& baseURL)> apiKeyStep;
  std::function<Result<std::string>(const std::string& baseURL, const std::string& apiKey)>
      modelPickStep;
  std::function<Result<bool>()> sandboxStep;
  std::function<Error(const std::string& baseURL, const std::string& apiKey,
                      const std::string& primaryModel, bool strictSandbox)>
      writeConfig;
  std::function<Error()> writeLaunchScript;
  std::function<Error()> createDesktopLauncher;
  std::function<Error()> makeLogDir;
  std::function<Error()> enableAutoStart;
};

// The real steps, showing their dialogs through `dialogs`.
WizardSteps productSteps(Dialogs& dialogs);

// Runs the whole wizard once. Returns when the run ends, however it ends.
void runWizard(Dialogs& dialogs, const WizardSteps& steps);

// Shows the failure dialog: prefix, full-width colon, blank line, error text.
void fatal(Dialogs& dialogs, std::string_view prefix, const Error& err);

// The program: start-up checks, then the wizard on the system's dialogs.
// Returns the process's exit status.
int wizardMain();

}  // namespace tarnwick
