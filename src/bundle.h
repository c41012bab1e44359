// The Tarnwick application on the Desktop, which opens the launch script in
// Terminal, and the minimal application bundle it is made of.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// Writes the bundle folder `appPath`: Contents/Info.plist, the icon in
// Contents/Resources and `execContent` as the executable named
// `displayName` in Contents/MacOS. Each file is replaced whole by a new one
// renamed over it, as replaceFile replaces it. A link at `appPath` itself is
// replaced by the bundle; a link further in, or a folder of another
// account, is refused (see makeDirs). Each folder is reached once, closed
// to group and other write (when the user owns it) before anything is made
// in it, and every file written from its descriptor, so a folder renamed
// meanwhile gets all of the bundle or none of it; and a bundle whose
// folders' names no longer lead to the folders written (another account
// renamed one meanwhile) is an error. Other files in the bundle are left
// alone. A name or identifier that a property list cannot hold is refused
// before anything is written.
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
