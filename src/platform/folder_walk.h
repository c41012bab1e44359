// The walk from the home folder down that the folder and file operations
// of fs.h share (folder_posix.cc, fs_posix.cc); not part of the platform's
// interface.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/fd.h"

namespace tarnwick {

// A folder opened by openDir, or why not. `errnum` is the system's reason
// when there is one (and `err` says it for the folder that failed), 0 for
// a link or another account's folder on the way.
struct OpenedDir {
  UniqueFd fd;
  Error err;
  int errnum = 0;
};

// Opens the folder `path`, making what is missing of it with `mode` when
// `create`. Links are followed only down to the home folder, which may
// itself be reached through one (/Users on a Mac with a moved home, say):
// for a path inside the home folder, each folder below it is opened from
// its parent's descriptor with O_NOFOLLOW; for any other path, every
// folder below the deepest one that exists, and always its last component.
// A link on the way is refused, never followed, and so is a folder that
// belongs to neither the user nor root: its owner could swap what the
// wizard writes into it. What is checked is what the descriptor holds.
OpenedDir openDir(const std::string& path, bool create, mode_t mode);

// The folder of `path` and the name in it.
std::pair<std::string, std::string> splitEntry(const std::string& path);

// Nothing there, not a folder, or one the user may not open (kept closed
// by macOS privacy protection, say): the write that follows reports it, as
// it would without the call that met it first.
bool leftToTheWrite(const OpenedDir& opened);

// A name in a folder that is no path: one component, not "." or "..".
bool singleName(const std::string& name);

// Called, when set, with the path of each folder the walk has just made and
// opened, before anything else is done with it: for tests, to do there what
// another account could do in that moment. The wizard never sets it.
extern std::function<void(const std::string& path)> madeDirHook;

}  // namespace tarnwick
