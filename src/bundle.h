// The Tarnwick application on the Desktop, which opens the launch script in
// Terminal, and the minimal application bundle it is made of.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// Writes the bundle folder `appPath`: Contents/Info.plist, the icon in
// Contents/Resources and `execContent` as the executable named
// `displayName` in Contents/MacOS. Files already there are rewritten in
// place and keep their permission bits; anything else is left alone.
Error createAppBundle(const std::string& appPath, const std::string& displayName,
                      const std::string& bundleID, const std::string& execContent);

// The bundle's property list; `execName` is the executable's file name.
std::string infoPlist(const std::string& displayName, const std::string& bundleID,
                      const std::string& execName);

// The bundle's executable: asks Terminal to open `scriptPath`.
std::string trampoline(const std::string& scriptPath);

// "Tarnwick.app" on the user's Desktop, opening the launch script.
Error createDesktopLauncher();

}  // namespace tarnwick
