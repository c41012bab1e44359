// Files, folders, paths and the few environment values the wizard reads.
// Errors carry the system's reason in the form "OP PATH: reason".
#pragma once

#include <sys/types.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace tarnwick {

// Status queries that follow symbolic links; any failure answers false.
bool fileExists(const std::string& p);  // exists and is not a folder
bool dirExists(const std::string& p);   // exists and is a folder

// The longest path the system opens, in bytes (PATH_MAX less its final
// NUL: 1023 on macOS).
inline constexpr size_t kMaxPathBytes = PATH_MAX - 1;

// Lexical path handling: empty parts skipped, repeated separators
// collapsed, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view p);
std::string joinPath(std::initializer_list<std::string_view> parts);

// The folders the writers below create, narrow and write into are reached
// without following links from the home folder down: the home folder itself
// may be reached through links (a moved home, /Users on another volume), but
// every folder below it is opened from its parent's descriptor with
// O_NOFOLLOW. For a path outside the home folder, links are followed down to
// the deepest folder that exists, never in the last component. A link on
// the way is an error that names it, and so is a folder there that belongs
// to neither the user nor root (its owner could swap what is written into
// it). A folder that another account owns above the home folder, or the
// home folder itself, is not looked at.

// Creates `path` and its missing parents with `mode` (less the umask); an
// existing folder is no error.
Error makeDirs(const std::string& path, mode_t mode);

// A folder opened once, as makeDirs reaches it, and closed to others as
// makeOwnDirs closes it before anything is made in it: another account can
// no longer rename what is made there. What is made or written below it is
// reached from its descriptor: a series of writes lands in this one folder
// even when a name on the way is changed meanwhile (by another account that
// may write into the Desktop, say).
class Folder {
 public:
  Folder() = default;
  const std::string& path() const { return path_; }
  // The folder `name` (one component) in this one, made with `mode` (less
  // the umask) when missing, refused as makeDirs refuses a link or a folder
  // of another account, and closed as this one was.
  Result<Folder> makeSubDir(const std::string& name, mode_t mode) const;
  // replaceFile for the file `name` (one component) in this folder.
  Error replaceFile(const std::string& name, std::string_view data, mode_t mode) const;
  // Whether path() still leads to this folder, reached as makeDirs reaches
  // it (the same device and inode as the descriptor); else an error that
  // says the folder was moved or replaced while it was written.
  Error checkStillAtPath() const;

 private:
  friend Result<Folder> openOwnDirs(const std::string& path, mode_t mode);
  Folder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// makeOwnDirs, and the folder it made or found, open.
Result<Folder> openOwnDirs(const std::string& path, mode_t mode);

// Takes the permission bits `bits` (group and other write, say) from the
// folder `path` when the user owns it; the owner is checked and the mode
// changed through the folder's descriptor, so what is checked is what is
// changed. Nothing there, something that is not a folder, or a folder the
// user may not open is left as it is and is no error: the write that
// follows reports it.
Error narrowDirMode(const std::string& path, mode_t bits);

// makeDirs, then narrowDirMode on `path` itself (never on its parents):
// a folder the user owns loses group and other write and whatever group
// and other bits `mode` lacks, as another account that may write into a
// folder may swap the files in it.
Error makeOwnDirs(const std::string& path, mode_t mode);

// makeOwnDirs, and an error that names the folder when another account may
// still rename or replace what is in it: a folder of root's (which the
// user cannot narrow) that group or others may write, without the sticky
// bit that keeps each entry its owner's.
Error makeClosedDirs(const std::string& path, mode_t mode);

// Removes `path` when it is a symbolic link: the link alone, never what it
// names. Anything else, or nothing, stays and is no error, and so does a
// folder on the way that is missing or that the user may not open.
Error removeLink(const std::string& path);

// Removes whatever at `path` is not a regular file of the user's own with
// no other name: a link, a FIFO, a socket, another account's file, a hard
// link to a file elsewhere, or an empty folder. For a file another program
// opens by name, following links and appending (launchd's logs), which it
// cannot do with a folder there. What cannot be removed (a folder with
// something in it, a file its owner made immutable) is an error that names
// it. A missing folder on the way, or one the user may not open, is no
// error.
Error removeUnlessOwnFile(const std::string& path);

// Renames whatever is at `path` to "<path>.moved-<6 letters or digits>" in
// the same folder, with all that is in it: for a folder the user cannot
// clear (what is in it may not be the user's to remove, or to change).
// Nothing at `path` is no error.
Error moveAside(const std::string& path);

// Creates the file with `mode` (less the umask), or truncates an existing
// one and keeps its permission bits, then writes `data` whole.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` atomically: a temporary file "<path>.tmp-<6 letters or
// digits>" in the same folder, never wider than 0600 or `mode` while it is
// written, is flushed to disk, given exactly `mode` (the umask does not
// narrow it) and renamed over `path`. On failure `path` is untouched and no
// temporary file remains. Whatever is at `path` (a symbolic link, a FIFO)
// is replaced, never followed or opened.
//
// A run killed halfway leaves its temporary file, which may hold a secret;
// so first the stale temporary files of `path` are removed: regular files
// only, named exactly as this layer names them or as the launch script's
// rewrite names its own ("<path>.tmp-<12 lowercase hex digits>"). A link,
// a folder or a FIFO of such a name, and any other name, stay. A leftover
// that cannot be removed does not stop the write.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` atomically like writeFileAtomic. A regular file of the
// user's own with no other name already there passes on its permission
// bits within 0755 (no set-id bits, no writing by others); another
// account's file, a hard link (any account may link a file it can reach),
// or anything else in the way (a symbolic link, a FIFO, a socket), passes
// on nothing: it is replaced, never followed or opened, and the new file
// gets `mode` less the umask. Either way the owner keeps what `mode` gives
// the owner: a script stays runnable.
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
