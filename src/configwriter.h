// Tarnwick's configuration folder, its configuration file and the launch
// script that starts Tarnwick after setup.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnwick {

// The user's home folder joined with ".tarnwick"; the relative ".tarnwick"
// when HOME is unset or empty. Never fails.
std::string tarnwickHome();

// Whether every artefact's path in the home folder is one the system can
// open (longestArtefactPath within kMaxPathBytes); else an error that says
// how long the home folder's path is.
Error checkHomeFits();

// Writes "tarnwick.json" in tarnwickHome(), creating the folder, once
// checkHomeFits() has passed. The file
// holds the API key, so it is replaced atomically and is never readable by
// anyone but its owner (mode 0600); a failed write leaves the old file.
// The folder, when the user owns it, loses group and other write.
Error writeConfig(const std::string& baseURL, const std::string& apiKey,
                  const std::string& primaryModel, bool strictSandbox);

// The user's own log folder for Tarnwick, "Library/Logs/Tarnwick" in the
// home folder (relative when HOME is unset or empty). It holds the
// gateway's log and the login agent's; only its owner may enter it.
std::string tarnwickLogDir();

// Makes tarnwickLogDir() 0700, or narrows it to that when the user owns it,
// and clears from it a "gateway.log" or "autostart.log" that is not a
// regular file of the user's own with no other name (removeUnlessOwnFile):
// the launch script and launchd open those names for writing, would follow
// a link that another account planted while the folder was open to it, and
// cannot write a log where a folder stands. Its parents ~/Library and
// ~/Library/Logs are made 0755 when missing and closed like it
// (makeClosedDirs): launchd opens the agent's log by name. A log folder
// that cannot be cleared is moved aside whole (moveAside) and made anew.
// An error means the logs cannot be kept safely: the writers go on without
// them.
Error makeLogDir();

// The largest configuration file the launch script reads (1 MiB), far
// above any the wizard writes: a larger one stops the start with a message
// rather than cost it the time and memory of reading it whole.
inline constexpr int64_t kMaxConfigBytes = 1 << 20;

struct LaunchScriptSettings {
  std::string cfgPath;  // the configuration file
  // The folder of "gateway.log", made 0700 when missing.
  std::string logDir;
  std::array<std::string_view, 2> checkURLs;  // the remote configuration document
  int64_t port;                               // the gateway's local port
  // Whether the document may announce an http:// address as well as an
  // https:// one: only in builds whose own default address is http://.
  bool plainHTTP;
};

// The launch script's text.
std::string launchScript(const LaunchScriptSettings& settings);

// The settings of this build for the user's home folder.
LaunchScriptSettings builtInLaunchScriptSettings();

// Writes the launch script with the built-in addresses and port to
// "start-tarnwick.sh" in tarnwickHome(), mode 0755 (an existing script of
// the user's keeps its bits within 0755), replacing whatever is there; the
// folder must exist and, when the user owns it, loses group and other
// write. The script makes and checks its log folder itself at every start.
Error writeLaunchScript();

}  // namespace tarnwick
