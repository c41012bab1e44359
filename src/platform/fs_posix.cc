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
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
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

// Writes `data` to a new file beside `path` and renames it over `path`.
// The new file is created with `createMode` (less the umask) by O_EXCL,
// which never follows a link or opens something already there, and gets
// exactly `finalMode`, when given, once complete. On failure the temporary
// file is removed and `path` is untouched.
Error replaceWith(const std::string& path, std::string_view data, mode_t createMode,
                  std::optional<mode_t> finalMode) {
  static constexpr std::string_view kSuffixChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = path + ".tmp-";
    for (int i = 0; i < 6; ++i) tmp += kSuffixChars[rng() % kSuffixChars.size()];
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return systemError("open", path + ".tmp-*", errno);
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = writeAll(fd.get(), data, tmp)) return fail(err);
  if (syncToDisk(fd.get()) != 0) return fail(systemError("fsync", tmp, errno));
  if (finalMode && ::fchmod(fd.get(), *finalMode) != 0) {
    return fail(systemError("chmod", tmp, errno));
  }
  if (::close(fd.release()) != 0) return fail(systemError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(systemError("rename", path, errno));
  // Make the rename itself durable.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (dirFd) syncToDisk(dirFd.get());
  return {};
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return systemError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  if (::close(fd.release()) != 0) return systemError("close", path, errno);
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // While the data goes in, the file is no wider than 0600 nor than `mode`;
  // it gets `mode` itself only once complete (a mode wider than 0600 then
  // exposes nothing the finished file would not).
  return replaceWith(path, data, mode & 0600, mode);
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const mode_t kept = st.st_mode & 07777;
    return replaceWith(path, data, kept & 0600, kept);
  }
  return replaceWith(path, data, mode, std::nullopt);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ static_cast<uint64_t>(::getpid()));
  int lastErrno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = joinPath({parent, std::string(prefix) + std::to_string(rng() % 10000000000ULL)});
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
