// The login agent that runs the launch script at every login.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// The agent's property list, running `scriptPath` through "/bin/bash -lc".
std::string launchAgentPlist(const std::string& scriptPath);

// Writes "top.quenberry.tarnwick.plist" to ~/Library/LaunchAgents and loads
// it with `launchctl load`, found on the wizard's own PATH.
Error enableAutoStart();

}  // namespace tarnwick
