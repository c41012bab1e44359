// Small helpers of the wizard's steps that reach outside the process.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// Opens `url` in the user's default browser with the system command "open",
// found on the wizard's own search path and given the wizard's own
// environment. Does not wait for it; the error is only the failure to start.
Error openBrowser(const std::string& url);

}  // namespace tarnwick
