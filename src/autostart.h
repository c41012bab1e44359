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
// removes a log planted there), and loads it with `launchctl load`, found
// on the wizard's own PATH. A home folder path that a property list cannot
// hold is refused before anything is written. Both folders, when the user owns them, lose group
// and other write, the log folder every group and other bit;
// ~/Library and ~/Library/Logs are created when missing, never changed.
Error enableAutoStart();

}  // namespace tarnwick
