// The login agent that runs the launch script at every login.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// The agent's property list, running `scriptPath` through "/bin/bash -lc"
// with its output appended to `logPath`.
std::string launchAgentPlist(const std::string& scriptPath, const std::string& logPath);

// Writes "top.quenberry.tarnwick.plist" to ~/Library/LaunchAgents, its log
// going to "autostart.log" in tarnwickLogDir() (made by makeLogDir, which
// removes a log planted there), or to /dev/null when makeLogDir cannot keep
// the log safe, and loads it with `launchctl load`, found on the wizard's
// own PATH. A home folder path that a property list cannot hold is refused
// before anything is written. LaunchAgents, when the user owns it, loses
// group and other write.
Error enableAutoStart();

}  // namespace tarnwick
