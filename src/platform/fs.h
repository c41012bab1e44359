// Files, folders, paths and the few environment values the wizard reads.
// Errors carry the system's reason in the form "OP PATH: reason".
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnwick {

// Status queries that follow symbolic links; any failure answers false.
bool fileExists(const std::string& p);  // exists and is not a folder
bool dirExists(const std::string& p);   // exists and is a folder

// Lexical path handling: empty parts skipped, repeated separators
// collapsed, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view p);
std::string joinPath(std::initializer_list<std::string_view> parts);

// Creates `path` and its missing parents with `mode` (less the umask); an
// existing folder is no error.
Error makeDirs(const std::string& path, mode_t mode);

// Creates the file with `mode` (less the umask), or truncates an existing
// one and keeps its permission bits, then writes `data` whole.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` atomically: a temporary file in the same folder, never
// wider than 0600 or `mode` while it is written, is flushed to disk, given
// exactly `mode` (the umask does not narrow it) and renamed over `path`. On
// failure `path` is untouched and no temporary file remains. Whatever is
// at `path` (a symbolic link, a FIFO) is replaced, never followed or opened.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` atomically like writeFileAtomic. A regular file already
// there passes on its permission bits; anything else in the way (a
// symbolic link, a FIFO, a socket) is replaced, never followed or opened,
// and the new file gets `mode` less the umask.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

// A new folder "<parent>/<prefix><random digits>" that only its owner may
// use; another number is tried when the name is taken.
Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

// TMPDIR when set and not empty, else "/tmp".
std::string tempDir();

// HOME; an error when it is unset or empty.
Result<std::string> userHomeDir();

// An environment variable; "" when unset.
std::string getEnv(const char* name);

// "OP PATH: reason" for an errno value.
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace tarnwick
