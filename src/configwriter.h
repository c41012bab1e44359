// Tarnwick's configuration folder, its configuration file and the launch
// script that starts Tarnwick after setup.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

std::string tarnwickHome();
Error writeConfig(const std::string& baseURL, const std::string& apiKey,
                  const std::string& primaryModel, bool strictSandbox);
Error writeLaunchScript();

}  // namespace tarnwick
