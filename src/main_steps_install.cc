// The prerequisite steps: Homebrew, Node.js and the Tarnwick package.
#include "main_steps.h"

namespace tarnwick {

Error ensureHomebrewStep(Dialogs&) { return Error("not built yet: ensureHomebrewStep"); }
Error ensureNodeStep(Dialogs&) { return Error("not built yet: ensureNodeStep"); }
Error installTarnwickStep(Dialogs&) { return Error("not built yet: installTarnwickStep"); }

}  // namespace tarnwick
