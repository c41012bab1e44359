// The walk down from the home folder, and the folders it makes, opens and
// narrows: makeDirs, openOwnDirs and the Folder handle, narrowDirMode,
// makeOwnDirs, makeClosedDirs.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/fs.h"

namespace tarnwick {

std::function<void(const std::string& path)> madeDirHook;

namespace {

std::vector<std::string_view> pathParts(std::string_view clean) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i && clean.substr(i, j - i) != ".") parts.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string firstParts(bool rooted, const std::vector<std::string_view>& parts, size_t n) {
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < n; ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

OpenedDir systemFailure(std::string_view op, const std::string& at, int errnum) {
  return {UniqueFd(), systemError(op, at, errnum), errnum};
}

// Opens the folder `name` in the folder `parentFd` (at `at`), making it
// with `mode` when it is missing and `create`, as openDir opens each folder
// below its anchor.
OpenedDir openChild(int parentFd, const std::string& name, const std::string& at, bool create,
                    mode_t mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd next(::openat(parentFd, name.c_str(), kFlags));
  bool made = false;
  if (!next && errno == ENOENT && create) {
    if (::mkdirat(parentFd, name.c_str(), mode) != 0 && errno != EEXIST) {
      return systemFailure("mkdir", at, errno);
    }
    made = true;
    next = UniqueFd(::openat(parentFd, name.c_str(), kFlags));
  }
  if (!next) {
    const int openErrno = errno;
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return {UniqueFd(), Error(at + " 是符号链接，安装程序不会跟随它写入"), 0};
    }
    // Something that is no folder where one is to be made.
    if (openErrno == ENOTDIR && create) return systemFailure("mkdir", at, ENOTDIR);
    return systemFailure("open", at, openErrno);
  }
  struct stat st;
  if (::fstat(next.get(), &st) != 0) return systemFailure("stat", at, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return {UniqueFd(),
            Error("文件夹 " + at + " 属于其他账户（uid " + std::to_string(st.st_uid) +
                  "），安装程序不会写入"),
            0};
  }
  if (made && madeDirHook) madeDirHook(at);
  return {std::move(next), {}, 0};
}

}  // namespace

OpenedDir openDir(const std::string& path, bool create, mode_t mode) {
  const std::string clean = cleanPath(path);
  const bool rooted = clean.front() == '/';
  const std::vector<std::string_view> parts = pathParts(clean);
  size_t fixed = parts.empty() ? 0 : parts.size() - 1;
  const std::string home = getEnv("HOME");
  if (!home.empty()) {
    const std::string cleanHome = cleanPath(home);
    const std::vector<std::string_view> homeParts = pathParts(cleanHome);
    if ((cleanHome.front() == '/') == rooted && homeParts.size() <= parts.size() &&
        std::equal(homeParts.begin(), homeParts.end(), parts.begin())) {
      fixed = homeParts.size();
    }
  }
  size_t done = fixed;
  while (done > 0 && !dirExists(firstParts(rooted, parts, done))) --done;
  const std::string anchor = firstParts(rooted, parts, done);
  OpenedDir opened{UniqueFd(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}, 0};
  if (!opened.fd) return systemFailure("open", anchor, errno);
  for (; done < parts.size(); ++done) {
    opened = openChild(opened.fd.get(), std::string(parts[done]),
                       firstParts(rooted, parts, done + 1), create, mode);
    if (!opened.fd) return opened;
  }
  return opened;
}

std::pair<std::string, std::string> splitEntry(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool leftToTheWrite(const OpenedDir& opened) {
  const int e = opened.errnum;
  return e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM;
}

bool singleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

namespace {

// Takes `bits` from the folder `fd` (at `path`) when the user owns it.
Error narrowOpenDir(int fd, const std::string& path, mode_t bits) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return systemError("stat", path, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & bits) == 0) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~bits) != 0) return systemError("chmod", path, errno);
  return {};
}

// What makeOwnDirs takes from a folder made or found with `mode`: group and
// other write, and whatever group and other bits `mode` lacks.
mode_t closedBits(mode_t mode) { return (~mode & 077) | 022; }

}  // namespace

Error makeDirs(const std::string& path, mode_t mode) {
  return openDir(path, true, mode).err;
}

namespace {

// makeOwnDirs, the folder left open.
OpenedDir openOwn(const std::string& path, mode_t mode) {
  OpenedDir opened = openDir(path, true, mode);
  if (opened.err) return opened;
  if (Error err = narrowOpenDir(opened.fd.get(), path, closedBits(mode))) return {UniqueFd(), err};
  return opened;
}

}  // namespace

Result<Folder> openOwnDirs(const std::string& path, mode_t mode) {
  OpenedDir opened = openOwn(path, mode);
  if (opened.err) return {Folder(), opened.err};
  return {Folder(std::move(opened.fd), path), {}};
}

Result<Folder> Folder::makeSubDir(const std::string& name, mode_t mode) const {
  const std::string at = joinPath({path_, name});
  if (!singleName(name)) return {Folder(), systemError("mkdir", at, EINVAL)};
  OpenedDir opened = openChild(fd_.get(), name, at, true, mode);
  if (opened.err) return {Folder(), opened.err};
  if (Error err = narrowOpenDir(opened.fd.get(), at, closedBits(mode))) return {Folder(), err};
  return {Folder(std::move(opened.fd), at), {}};
}

Error Folder::checkStillAtPath() const {
  const Error moved("文件夹 " + path_ + " 在写入期间被移走或替换，写入的文件已不在该位置");
  OpenedDir now = openDir(path_, false, 0);
  if (now.err) return Error::wrap(moved.text() + ": ", now.err);
  struct stat written, found;
  if (::fstat(fd_.get(), &written) != 0) return systemError("stat", path_, errno);
  if (::fstat(now.fd.get(), &found) != 0) return systemError("stat", path_, errno);
  if (written.st_dev != found.st_dev || written.st_ino != found.st_ino) return moved;
  return {};
}

Error narrowDirMode(const std::string& path, mode_t bits) {
  OpenedDir opened = openDir(path, false, 0);
  if (leftToTheWrite(opened)) return {};
  if (opened.err) return opened.err;
  return narrowOpenDir(opened.fd.get(), path, bits);
}

Error makeOwnDirs(const std::string& path, mode_t mode) { return openOwn(path, mode).err; }

Error makeClosedDirs(const std::string& path, mode_t mode) {
  OpenedDir opened = openOwn(path, mode);
  if (opened.err) return opened.err;
  struct stat st;
  if (::fstat(opened.fd.get(), &st) != 0) return systemError("stat", path, errno);
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error("文件夹 " + path + " 不属于你，其他账户也能在其中改名或替换，安装程序无法收紧它");
  }
  return {};
}

}  // namespace tarnwick
