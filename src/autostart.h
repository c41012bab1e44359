// The login agent that runs the launch script at every login.
#pragma once

#include "platform/error.h"

namespace tarnwick {

Error enableAutoStart();

}  // namespace tarnwick
