#include "autostart.h"

namespace tarnwick {

Error enableAutoStart() { return Error("not built yet: enableAutoStart"); }

}  // namespace tarnwick
