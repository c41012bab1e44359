// Files: what a name holds, writing and replacing files, temporary
// folders, and the few environment values the wizard reads.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"

namespace tarnwick {

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// fsync on macOS moves the data to the drive but not out of the drive's
// cache; F_FULLFSYNC flushes that too. File systems without it (network
// shares, some external drives) refuse it: plain fsync then.
int syncToDisk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLength = 6;
constexpr std::string_view kTempSuffixChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The launch script's rewrite of the configuration names its temporary
// file with six random bytes in lowercase hex.
constexpr size_t kScriptTempSuffixLength = 12;
constexpr std::string_view kScriptTempSuffixChars = "0123456789abcdef";

std::mt19937_64 seededRng() {
  std::random_device seed;
  return std::mt19937_64((static_cast<uint64_t>(seed()) << 32) ^ seed());
}

// kTempSuffixLength letters or digits, for a name another program will not
// have taken.
std::string randomSuffix(std::mt19937_64& rng) {
  std::string suffix;
  for (size_t i = 0; i < kTempSuffixLength; ++i) {
    suffix += kTempSuffixChars[rng() % kTempSuffixChars.size()];
  }
  return suffix;
}

bool allOf(std::string_view text, std::string_view chars) {
  return text.find_first_not_of(chars) == std::string_view::npos;
}

// Whether `name` is one of the temporary names a write of `base` creates.
bool isTempNameOf(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + kTempMarker.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTempMarker.size()) != kTempMarker) {
    return false;
  }
  const std::string_view suffix = name.substr(base.size() + kTempMarker.size());
  return (suffix.size() == kTempSuffixLength && allOf(suffix, kTempSuffixChars)) ||
         (suffix.size() == kScriptTempSuffixLength && allOf(suffix, kScriptTempSuffixChars));
}

// Removes the regular files in the folder `dirFd` that are temporary files
// of `base`. Each name is checked without following it and removed from the
// folder's descriptor: a link is never followed, and removing a name never
// touches what another name points at.
void removeStaleTemps(int dirFd, std::string_view base) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (isTempNameOf(entry->d_name, base)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

enum class ExistingMode { ignore, keep };

constexpr mode_t kKeptModeMax = 0755;

// Writes `data` to a new file in the folder `dirFd` and renames it over
// `name` there (`path` names it in errors). The new file is created with
// `mode` (less the umask) by O_EXCL, which never follows a link or opens
// something already there, and gets exactly `mode` once complete. With ExistingMode::keep, the user's
// own regular file at `name` with no other name passes on its bits within
// kKeptModeMax instead; anything else there (another account's file, or a
// hard link, which anyone may make to a file they can reach) leaves the
// new file at `mode` less the umask. Either way the owner keeps what
// `mode` gives the owner: a script stays executable. While written, the
// file is never wider than 0600. On failure the temporary file is removed
// and `name` is untouched.
//
// Everything happens through the one descriptor of the folder, so the
// stale files removed, the file created and the one renamed are in the
// same folder even if a name on the way to it changes meanwhile.
Error replaceAt(int dirFd, const std::string& path, const std::string& name,
                std::string_view data, mode_t mode, ExistingMode existing) {
  removeStaleTemps(dirFd, name);

  // Only the user's own choice is kept, and no set-id bit or writing by
  // others: another account's file passes on nothing.
  const mode_t ownerNeeds = mode & S_IRWXU;
  mode_t createMode = mode & 0600;
  std::optional<mode_t> finalMode = mode;  // none: as created, less the umask
  if (existing == ExistingMode::keep) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_nlink == 1) {
      finalMode = (st.st_mode & kKeptModeMax) | ownerNeeds;
      createMode = *finalMode & 0600;
    } else {
      createMode = mode;
      finalMode.reset();
    }
  }

  std::mt19937_64 rng = seededRng();
  std::string tmpName;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmpName = name + std::string(kTempMarker) + randomSuffix(rng);
    fd = UniqueFd(::openat(dirFd, tmpName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return systemError("open", path + ".tmp-*", errno);
  const std::string tmp = path.substr(0, path.size() - name.size()) + tmpName;
  auto fail = [&](Error err) {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return err;
  };
  if (Error err = writeAll(fd.get(), data, tmp)) return fail(err);
  if (syncToDisk(fd.get()) != 0) return fail(systemError("fsync", tmp, errno));
  if (!finalMode) {
    // A umask may take what the owner needs (0177 makes a script that
    // cannot run): that is given back.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat", tmp, errno));
    if ((st.st_mode & ownerNeeds) != ownerNeeds) finalMode = (st.st_mode & 07777) | ownerNeeds;
  }
  if (finalMode && ::fchmod(fd.get(), *finalMode) != 0) {
    return fail(systemError("chmod", tmp, errno));
  }
  if (::close(fd.release()) != 0) return fail(systemError("close", tmp, errno));
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
    return fail(systemError("rename", path, errno));
  }
  // Make the rename itself durable.
  syncToDisk(dirFd);
  return {};
}

// replaceAt for `path`, its folder reached as openDir reaches it.
Error replaceWith(const std::string& path, std::string_view data, mode_t mode,
                  ExistingMode existing) {
  const auto [dir, name] = splitEntry(path);
  OpenedDir opened = openDir(dir, false, 0);
  if (opened.errnum != 0) return systemError("open", path + ".tmp-*", opened.errnum);
  if (opened.err) return opened.err;
  return replaceAt(opened.fd.get(), path, name, data, mode, existing);
}

}  // namespace

Error Folder::replaceFile(const std::string& name, std::string_view data, mode_t mode) const {
  const std::string path = path_ + "/" + name;
  if (!singleName(name)) return systemError("open", path, EINVAL);
  return replaceAt(fd_.get(), path, name, data, mode, ExistingMode::keep);
}

Error removeLink(const std::string& path) {
  const auto [dir, name] = splitEntry(path);
  OpenedDir opened = openDir(dir, false, 0);
  if (leftToTheWrite(opened)) return {};
  if (opened.err) return opened.err;
  struct stat st;
  if (::fstatat(opened.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : systemError("stat", path, errno);
  }
  if (S_ISLNK(st.st_mode) && ::unlinkat(opened.fd.get(), name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return systemError("unlink", path, errno);
  }
  return {};
}

Error removeUnlessOwnFile(const std::string& path) {
  const auto [dir, name] = splitEntry(path);
  OpenedDir opened = openDir(dir, false, 0);
  if (leftToTheWrite(opened)) return {};
  if (opened.err) return opened.err;
  struct stat st;
  if (::fstatat(opened.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : systemError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return {};
  const bool folder = S_ISDIR(st.st_mode);
  if (::unlinkat(opened.fd.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return systemError(folder ? "rmdir" : "unlink", path, errno);
  }
  return {};
}

Error moveAside(const std::string& path) {
  const auto [dir, name] = splitEntry(path);
  OpenedDir opened = openDir(dir, false, 0);
  if (opened.err) return opened.err;
  const int dirFd = opened.fd.get();
  std::mt19937_64 rng = seededRng();
  int why = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string aside = name + ".moved-" + randomSuffix(rng);
    // rename would replace an empty folder of that name: only a free name
    // is taken.
    struct stat taken;
    if (::fstatat(dirFd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(dirFd, name.c_str(), dirFd, aside.c_str()) == 0 || errno == ENOENT) return {};
    why = errno;
    break;
  }
  return systemError("rename", path, why);
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return systemError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  if (::close(fd.release()) != 0) return systemError("close", path, errno);
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A mode wider than 0600 is given only once the file is complete, when it
  // exposes nothing the finished file would not.
  return replaceWith(path, data, mode, ExistingMode::ignore);
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceWith(path, data, mode, ExistingMode::keep);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                      static_cast<uint64_t>(::getpid()));
  int lastErrno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path =
        joinPath({parent, std::string(prefix) + std::to_string(rng() % 10000000000ULL)});
    if (::mkdir(path.c_str(), 0700) == 0) return {path, {}};
    lastErrno = errno;
    if (errno != EEXIST) break;
  }
  return {"", systemError("mkdir", joinPath({parent, std::string(prefix) + "*"}), lastErrno)};
}

std::string tempDir() {
  std::string dir = getEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> userHomeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return {"", Error("$HOME is not defined")};
  return {home, {}};
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace tarnwick
