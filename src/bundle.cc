#include "bundle.h"

namespace tarnwick {

Error createDesktopLauncher() { return Error("not built yet: createDesktopLauncher"); }

}  // namespace tarnwick
