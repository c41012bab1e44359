// What another program, or another account through a shared folder, may
// have left where the wizard writes its artefacts: a symbolic link to a file
// elsewhere, a link to nothing, a FIFO. Each is replaced by a regular file
// with the artefact's mode; the link's target is never written, and a FIFO
// is never opened (which would block until someone reads it). Artefacts and
// folders left open to all, and temporary files left by killed runs, are
// closed and removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "autostart.h"
#include "bundle.h"
#include "config.h"
#include "configwriter.h"
#include "fakes.h"
#include "platform/fs.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// Should a writer open the FIFO after all, it would block: after a while
// this opens the reading end, so the test fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string fifo)
      : thread_([this, fifo = std::move(fifo)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(15), [this] { return done_; })) {
            fired_ = true;
            int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) {
              std::this_thread::sleep_for(std::chrono::seconds(2));
              ::close(fd);
            }
          }
        }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST(ArtefactsInTheWay, AreReplacedNeverFollowedOrOpened) {
  const struct {
    const char* name;
    std::string path;  // below the home folder
    std::function<Error()> write;
    unsigned mode;
  } artefacts[] = {
      {"launch script", ".tarnwick/start-tarnwick.sh", writeLaunchScript, 0755},
      {"agent plist", "Library/LaunchAgents/top.quenberry.tarnwick.plist", enableAutoStart, 0644},
      {"bundle plist", "Desktop/Tarnwick.app/Contents/Info.plist", createDesktopLauncher, 0644},
      {"bundle executable", "Desktop/Tarnwick.app/Contents/MacOS/Tarnwick", createDesktopLauncher,
       0755},
  };
  enum Obstacle { linkToFile, danglingLink, fifo };
  for (const auto& a : artefacts) {
    for (Obstacle obstacle : {linkToFile, danglingLink, fifo}) {
      SCOPED_TRACE(std::string(a.name) + " over obstacle " + std::to_string(obstacle));
      ScopedTempDir tmp;
      ScopedEnv home("HOME", (tmp / "home").c_str());
      ScopedEnv path("PATH", (tmp / "bin").c_str());
      ASSERT_FALSE(makeDirs(tmp / "bin", 0755));
      testing::writeExecutable(tmp / "bin/launchctl", "#!/bin/bash\nexit 0\n");
      const std::string target = tmp / "elsewhere/precious";
      ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0755));
      ASSERT_FALSE(writeFile(target, "the user's own file", 0600));

      const std::string file = tmp / ("home/" + a.path);
      const std::string dir = file.substr(0, file.rfind('/'));
      ASSERT_FALSE(makeDirs(dir, 0755));
      switch (obstacle) {
        case linkToFile:
          ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
          break;
        case danglingLink:
          ASSERT_EQ(::symlink((tmp / "elsewhere/planted").c_str(), file.c_str()), 0);
          break;
        case fifo:
          ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
          break;
      }
      Error err;
      bool blocked = false;
      {
        FifoWatchdog watchdog(file);
        err = a.write();
        blocked = watchdog.fired();
      }
      EXPECT_FALSE(blocked) << "the writer opened the FIFO";
      ASSERT_FALSE(err) << err.text();

      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "mode " << std::oct << st.st_mode;
      EXPECT_EQ(st.st_mode & 07777, a.mode);
      EXPECT_GT(st.st_size, 0);
      EXPECT_EQ(readFile(target), "the user's own file");
      EXPECT_EQ(fileMode(target), 0600u);
      EXPECT_EQ(testing::listDir(tmp / "elsewhere"), std::vector<std::string>{"precious"});
      for (const std::string& name : testing::listDir(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left behind";
      }
    }
  }
}

// Another account left the artefacts and their folders open to all (0777),
// and a killed run left temporary files. A full set of writes closes what
// the user owns to group and other writing, the log folder's parents
// ~/Library and ~/Library/Logs among them, removes the leftovers, and
// changes neither the home folder nor the Desktop. A file that account
// planted passes none of its mode on (06777 would make the script set-id,
// 0000 the application unstartable). Into a folder of that account nothing
// is written: each step fails with its own message naming the folder, but
// for the log folder, which is moved aside whole and made anew. (Only root
// can give files and folders away.)
TEST(ArtefactsLeftOpen, AreClosedToOthersAndLeaveNoTemporaryFiles) {
  const char* const kUntouched[] = {"", "Desktop"};
  const char* const kLogParents[] = {"Library", "Library/Logs"};
  const struct {
    const char* path;
    unsigned want;
  } kFolders[] = {
      {".tarnwick", 0755},
      {"Library/LaunchAgents", 0755},
      {"Library/Logs/Tarnwick", 0700},
      {"Desktop/Tarnwick.app", 0755},
      {"Desktop/Tarnwick.app/Contents", 0755},
      {"Desktop/Tarnwick.app/Contents/MacOS", 0755},
      {"Desktop/Tarnwick.app/Contents/Resources", 0755},
  };
  // The user's own file keeps its bits within 0755; the key file gets 0600
  // whatever it had; another account's file gets the artefact's mode.
  const struct {
    const char* path;
    mode_t before;
    unsigned want;
    mode_t othersBefore;
    unsigned othersWant;
  } kFiles[] = {
      {".tarnwick/tarnwick.json", 0777, 0600, 0666, 0600},
      {".tarnwick/start-tarnwick.sh", 0777, 0755, 06777, 0755},
      {"Library/LaunchAgents/top.quenberry.tarnwick.plist", 0666, 0644, 0000, 0644},
      {"Desktop/Tarnwick.app/Contents/Info.plist", 0666, 0644, 0000, 0644},
      {"Desktop/Tarnwick.app/Contents/MacOS/Tarnwick", 0777, 0755, 0644, 0755},
      {"Desktop/Tarnwick.app/Contents/Resources/AppIcon.icns", 0777, 0755, 06777, 0644},
  };
  enum Owner { user, othersFiles, othersFolders };
  for (Owner owner : {user, othersFiles, othersFolders}) {
    SCOPED_TRACE(owner == user          ? "the user's folders"
                 : owner == othersFiles ? "another account's files"
                                        : "another account's folders");
    ScopedTempDir tmp;
    const std::string home = tmp / "home";
    ScopedEnv homeEnv("HOME", home.c_str());
    ScopedEnv path("PATH", (tmp / "bin").c_str());
    ASSERT_FALSE(makeDirs(tmp / "bin", 0755));
    testing::writeExecutable(tmp / "bin/launchctl", "#!/bin/bash\nexit 0\n");
    for (const auto& f : kFolders) ASSERT_FALSE(makeDirs(home + "/" + f.path, 0700));
    for (const char* dir : kUntouched) ASSERT_EQ(::chmod((home + "/" + dir).c_str(), 0777), 0);
    for (const char* dir : kLogParents) ASSERT_EQ(::chmod((home + "/" + dir).c_str(), 0777), 0);
    bool given = true;
    for (const auto& f : kFiles) {
      const std::string file = home + "/" + f.path;
      ASSERT_FALSE(writeFile(file, "appended by another account", 0600));
      if (owner == othersFiles) given = given && testing::giveToAnotherAccount(file);
      ASSERT_EQ(::chmod(file.c_str(), owner == othersFiles ? f.othersBefore : f.before), 0);
      ASSERT_FALSE(writeFile(file + ".tmp-Zq81xK", "sk-from-a-killed-run", 0600));
    }
    for (const auto& f : kFolders) {
      const std::string dir = home + "/" + f.path;
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
      if (owner == othersFolders) given = given && testing::giveToAnotherAccount(dir);
    }
    if (!given) {
      continue;
    }

    const struct {
      std::function<Error()> write;
      std::string othersFoldersError;
    } writes[] = {
        {[] { return writeConfig("https://api.example", "sk-key", "gpt-4o", false); },
         "创建 " + home + "/.tarnwick 失败: " + testing::othersFolderError(home + "/.tarnwick")},
        {writeLaunchScript,
         "写入启动脚本失败: " + testing::othersFolderError(home + "/.tarnwick")},
        {enableAutoStart, "创建 LaunchAgents 目录失败: " +
                              testing::othersFolderError(home + "/Library/LaunchAgents")},
        {createDesktopLauncher,
         "创建目录 " + home + "/Desktop/Tarnwick.app/Contents/MacOS 失败: " +
             testing::othersFolderError(home + "/Desktop/Tarnwick.app")},
        {makeLogDir, ""},
    };
    for (const auto& w : writes) {
      Error err = w.write();
      if (owner == othersFolders && !w.othersFoldersError.empty()) {
        EXPECT_EQ(err.text(), w.othersFoldersError);
      } else {
        ASSERT_FALSE(err) << err.text();
      }
    }

    for (const auto& f : kFiles) {
      const std::string file = home + "/" + f.path;
      if (owner == othersFolders) {
        EXPECT_EQ(readFile(file), "appended by another account") << f.path;
        EXPECT_EQ(fileMode(file), f.before) << f.path;
        continue;
      }
      EXPECT_EQ(fileMode(file), owner == othersFiles ? f.othersWant : f.want) << f.path;
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << f.path;
    }
    for (const auto& f : kFolders) {
      const std::string dir = home + "/" + f.path;
      // Another account's log folder is moved aside whole, with its 0777.
      const bool logDir = f.path == std::string("Library/Logs/Tarnwick");
      EXPECT_EQ(fileMode(dir), owner == othersFolders && !logDir ? 0777 : f.want) << f.path;
      if (owner == othersFolders && logDir) {
        const std::vector<std::string> logs = testing::listDir(home + "/Library/Logs");
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0], "Tarnwick");
        EXPECT_EQ(fileMode(home + "/Library/Logs/" + logs[1]), 0777u) << logs[1];
      }
      if (owner == othersFolders) continue;
      for (const std::string& name : testing::listDir(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << f.path << "/" << name << " left behind";
      }
    }
    for (const char* dir : kUntouched) {
      EXPECT_EQ(fileMode(home + "/" + dir), 0777u) << "~/" << dir << " changed";
    }
    for (const char* dir : kLogParents) {
      EXPECT_EQ(fileMode(home + "/" + dir), 0755u) << "~/" << dir << " left open";
    }
  }
}

// Another account that could once write into the log folder left, at a
// log's name, a file or a folder of its own and made it immutable: on a Mac
// any owner may (chflags uchg), and the user cannot remove it; here root
// sets the flag chattr +i sets. The install still goes through: the whole
// log folder is moved aside with what is in it (renaming a folder does not
// touch the immutable entry inside), a new owner-only one is made, and the
// agent logs there.
TEST(LogNamesThatCannotBeCleared, NeverStopTheInstall) {
  if (!testing::runsAsRoot()) GTEST_SKIP() << "only root can set the immutable flag here";
  for (const char* name : {"gateway.log", "autostart.log"}) {
    for (bool folder : {false, true}) {
      SCOPED_TRACE(std::string(name) + (folder ? ", a folder" : ", a file"));
      ScopedTempDir tmp;
      const std::string home = tmp / "home", logs = home + "/Library/Logs";
      const std::string logDir = logs + "/Tarnwick";
      ScopedEnv homeEnv("HOME", home.c_str());
      ScopedEnv path("PATH", (tmp / "bin").c_str());
      ASSERT_FALSE(makeDirs(tmp / "bin", 0755));
      testing::writeExecutable(tmp / "bin/launchctl",
                               "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"${0%/*}/../launchctl.args\"\n");
      ASSERT_FALSE(makeDirs(logDir, 0700));
      const std::string planted = logDir + "/" + name;
      if (folder) {
        ASSERT_FALSE(makeDirs(planted + "/inside", 0777));
      } else {
        ASSERT_FALSE(writeFile(planted, "theirs\n", 0644));
      }
      ASSERT_TRUE(testing::giveToAnotherAccount(planted));
      testing::ScopedImmutable stuck(planted);
      if (!stuck.ok()) GTEST_SKIP() << "this file system has no immutable flag";
      ASSERT_NE(::rename(planted.c_str(), (planted + ".gone").c_str()), 0) << "not immutable";

      for (const std::function<Error()>& write : std::initializer_list<std::function<Error()>>{
               [] { return writeConfig("https://api.example", "sk-key", "gpt-4o", false); },
               writeLaunchScript, createDesktopLauncher, makeLogDir, enableAutoStart}) {
        Error err = write();
        EXPECT_FALSE(err) << err.text();
      }
      const std::vector<std::string> names = testing::listDir(logs);
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], "Tarnwick");
      EXPECT_EQ(names[1].substr(0, 15), "Tarnwick.moved-");
      EXPECT_EQ(testing::listDir(logs + "/" + names[1]), std::vector<std::string>{name});
      EXPECT_TRUE(testing::listDir(logDir).empty());
      EXPECT_EQ(fileMode(logDir), 0700u);
      const std::string plist = home + "/Library/LaunchAgents/top.quenberry.tarnwick.plist";
      EXPECT_NE(readFile(plist).find("<string>" + logDir + "/autostart.log</string>"),
                std::string::npos);
      EXPECT_EQ(readFile(tmp / "launchctl.args"), "load\n" + plist + "\n");
    }
  }
}

// A home folder whose artefacts the system could not open by name (bash
// cannot run a launch script past PATH_MAX, 1024 bytes with its NUL on
// macOS) is refused by the first writer, before anything is written, with
// a message for the failure dialog. At the limit every writer works, and
// nothing any of them leaves in the home folder has a longer path below
// it than longestArtefactPath, which the check measures.
TEST(ArtefactPaths, AHomeFolderTooLongToOpenIsRefusedBeforeAnythingIsWritten) {
  ScopedTempDir tmp;
  // A home folder path of `bytes`, in folders of at most 200 bytes.
  auto homeOf = [&](size_t bytes) {
    std::string home = tmp / "h";
    while (bytes > home.size() + 201) home += "/" + std::string(200, 'h');
    size_t rest = bytes - home.size();
    if (rest == 1) {
      home.pop_back();
      rest = 2;
    }
    if (rest >= 2) home += "/" + std::string(rest - 1, 'h');
    return home;
  };
  auto refusal = [](const std::string& home) {
    const size_t longest = home.size() + 1 + longestArtefactPath.size();
    return "主目录的路径太长（" + std::to_string(home.size()) + " 字节）：安装的文件路径将长达 " +
           std::to_string(longest) + " 字节，超过系统能打开的 " + std::to_string(kMaxPathBytes) +
           " 字节。请在主目录路径较短的账户中运行安装程序。";
  };
  ScopedEnv path("PATH", (tmp / "bin").c_str());
  ASSERT_FALSE(makeDirs(tmp / "bin", 0755));
  testing::writeExecutable(tmp / "bin/launchctl", "#!/bin/bash\nexit 0\n");
  const size_t atLimit = kMaxPathBytes - 1 - longestArtefactPath.size();

  for (size_t bytes : {atLimit + 1, size_t{4462}}) {
    const std::string home = homeOf(bytes);
    ASSERT_EQ(home.size(), bytes);
    ScopedEnv homeEnv("HOME", home.c_str());
    EXPECT_EQ(writeConfig("https://api.example", "sk-key", "gpt-4o", false).text(), refusal(home));
    if (bytes <= kMaxPathBytes) {
      ASSERT_FALSE(makeDirs(home, 0755));
      EXPECT_EQ(writeConfig("https://api.example", "sk-key", "gpt-4o", false).text(),
                refusal(home));
      EXPECT_TRUE(testing::listDir(home).empty());
      std::filesystem::remove_all(tmp / "h");
    }
  }

  const std::string home = homeOf(atLimit);
  ASSERT_FALSE(makeDirs(home, 0755));
  ScopedEnv homeEnv("HOME", home.c_str());
  for (const std::function<Error()>& write : std::initializer_list<std::function<Error()>>{
           [] { return writeConfig("https://api.example", "sk-key", "gpt-4o", false); },
           writeLaunchScript, createDesktopLauncher, enableAutoStart}) {
    Error err = write();
    EXPECT_FALSE(err) << err.text();
  }
  size_t longest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    longest = std::max(longest, e.path().string().size() - home.size() - 1);
  }
  EXPECT_EQ(longest, longestArtefactPath.size());
}

}  // namespace
}  // namespace tarnwick
