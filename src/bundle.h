// The Tarnwick application on the Desktop, which opens the launch script in
// Terminal.
#pragma once

#include "platform/error.h"

namespace tarnwick {

Error createDesktopLauncher();

}  // namespace tarnwick
