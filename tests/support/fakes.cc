#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include "fakes.h"

namespace tarnwick::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (!made) std::abort();
  path_ = made;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedChdir::ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) {
  return readFile(std::string(TARNWICK_TEST_DATA_DIR) + "/" + name);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void writeExecutable(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), 0755);
}

bool runsAsRoot() {
  if (::geteuid() == 0) return true;
  const char* notes = std::getenv("TARNWICK_ROOT_TESTS");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (notes && *notes && test) {
    std::ofstream(notes, std::ios::app) << test->test_suite_name() << '.' << test->name() << '\n';
  }
  return false;
}

bool giveToAnotherAccount(const std::string& path) {
  if (!runsAsRoot()) {
    std::cout << "skipped: only root can give " << path << " to another account\n";
    return false;
  }
  return ::lchown(path.c_str(), kAnotherAccount, kAnotherAccount) == 0;
}

pid_t startAsAnotherAccount(const std::function<bool()>& attack) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kAnotherAccount) != 0 ||
        ::setuid(kAnotherAccount) != 0) {
      ::_exit(2);
    }
    ::_exit(attack() ? 0 : 1);
  }
  return child;
}

bool asAnotherAccount(const std::function<bool()>& attack) {
  const pid_t child = startAsAnotherAccount(attack);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

namespace {

// Sets or clears the immutable flag of the file open at `fd`.
bool setImmutable(int fd, bool on) {
#ifdef __APPLE__
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return ::fchflags(fd, on ? st.st_flags | UF_IMMUTABLE : st.st_flags & ~UF_IMMUTABLE) == 0;
#else
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
#endif
}

}  // namespace

ScopedImmutable::ScopedImmutable(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) {
  set_ = fd_ >= 0 && setImmutable(fd_, true);
  if (!set_) std::cout << "could not make " << path << " immutable: " << std::strerror(errno) << "\n";
}

ScopedImmutable::~ScopedImmutable() {
  if (set_) setImmutable(fd_, false);
  if (fd_ >= 0) ::close(fd_);
}

std::string othersFolderError(const std::string& folder, unsigned uid) {
  return "文件夹 " + folder + " 属于其他账户（uid " + std::to_string(uid) +
         "），安装程序不会写入";
}

std::string linkOnTheWayError(const std::string& link) {
  return link + " 是符号链接，安装程序不会跟随它写入";
}

unsigned fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tarnwick::testing
