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
#include <vector>

#include "platform/fd.h"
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

Error makeDirs(const std::string& path, mode_t mode) {
  if (dirExists(path)) return {};
  std::string current;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    current = path.substr(0, j);
    i = j + 1;
    if (current.empty() || dirExists(current)) continue;
    if (::mkdir(current.c_str(), mode) != 0) {
      if (errno != EEXIST) return systemError("mkdir", current, errno);
      if (!dirExists(current)) return systemError("mkdir", current, ENOTDIR);
    }
  }
  return {};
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

// Writes `data` to a new file beside `path` and renames it over `path`.
// The new file is created with `mode` (less the umask) by O_EXCL, which
// never follows a link or opens something already there, and gets exactly
// `mode` once complete. With ExistingMode::keep, a regular file at `path`
// passes on its bits less group and other write instead, and anything
// else there leaves the new file at `mode` less the umask. While written,
// the file is never wider than 0600. On failure the temporary file is
// removed and `path` is untouched.
//
// Everything happens through one descriptor of the folder, so the stale
// files removed, the file created and the one renamed are in the same
// folder even if a name on the way to it changes meanwhile.
Error replaceWith(const std::string& path, std::string_view data, mode_t mode,
                  ExistingMode existing) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return systemError("open", path + ".tmp-*", errno);
  removeStaleTemps(dirFd.get(), name);

  mode_t createMode = mode & 0600;
  std::optional<mode_t> finalMode = mode;
  if (existing == ExistingMode::keep) {
    struct stat st;
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      finalMode = st.st_mode & 07777 & ~mode_t{022};
      createMode = *finalMode & 0600;
    } else {
      createMode = mode;
      finalMode.reset();
    }
  }

  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::string tmpName;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmpName = name + std::string(kTempMarker);
    for (size_t i = 0; i < kTempSuffixLength; ++i) {
      tmpName += kTempSuffixChars[rng() % kTempSuffixChars.size()];
    }
    fd = UniqueFd(::openat(dirFd.get(), tmpName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return systemError("open", path + ".tmp-*", errno);
  const std::string tmp = path.substr(0, path.size() - name.size()) + tmpName;
  auto fail = [&](Error err) {
    ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
    return err;
  };
  if (Error err = writeAll(fd.get(), data, tmp)) return fail(err);
  if (syncToDisk(fd.get()) != 0) return fail(systemError("fsync", tmp, errno));
  if (finalMode && ::fchmod(fd.get(), *finalMode) != 0) {
    return fail(systemError("chmod", tmp, errno));
  }
  if (::close(fd.release()) != 0) return fail(systemError("close", tmp, errno));
  if (::renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), name.c_str()) != 0) {
    return fail(systemError("rename", path, errno));
  }
  // Make the rename itself durable.
  syncToDisk(dirFd.get());
  return {};
}

}  // namespace

Error narrowDirMode(const std::string& path, mode_t bits) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Nothing there, a link (ELOOP; some systems say ENOTDIR or EMLINK), not
    // a folder, or one the user may not read (another account's, say): a
    // write into it reports what is wrong, as it would without this call.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EMLINK ||
        errno == EACCES || errno == EPERM) {
      return {};
    }
    return systemError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & bits) == 0) return {};
  if (::fchmod(fd.get(), st.st_mode & 07777 & ~bits) != 0) return systemError("chmod", path, errno);
  return {};
}

Error makeOwnDirs(const std::string& path, mode_t mode) {
  if (Error err = makeDirs(path, mode)) return err;
  return narrowDirMode(path, (~mode & 077) | 022);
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
