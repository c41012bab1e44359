// The prerequisite steps with what they look at made explicit: the Homebrew
// prefixes and the clock of the Terminal waits. The signatures in
// main_steps.h run these with the product's ToolSite.
#pragma once

#include "homebrew.h"
#include "platform/dialog.h"
#include "platform/error.h"

namespace tarnwick {

Error ensureHomebrewStep(Dialogs& dialogs, const ToolSite& site);
Error ensureNodeStep(Dialogs& dialogs, const ToolSite& site);
Error installTarnwickStep(Dialogs& dialogs, const Prefixes& prefixes);

}  // namespace tarnwick
