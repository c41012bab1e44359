#include "platform/fs.h"

#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include "fakes.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(Paths, JoinAndCleanAreLexical) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {joinPath({"/opt/homebrew", "bin", "brew"}), "/opt/homebrew/bin/brew"},
      {joinPath({"/home/u/", ".tarnwick"}), "/home/u/.tarnwick"},
      {joinPath({"", ".tarnwick"}), ".tarnwick"},
      {joinPath({"/a//b/./c/..", "d"}), "/a/b/d"},
      {joinPath({"/", "..", "x"}), "/x"},
      {joinPath({"a", "../../b"}), "../b"},
      {joinPath({"", ""}), ""},
      {cleanPath(""), "."},
      {cleanPath("//"), "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Files, MakeDirsCreatesParentsAndReportsThePathThatFailed) {
  ScopedTempDir tmp;
  ::umask(022);
  EXPECT_FALSE(makeDirs(tmp / "a/b/c", 0755));
  EXPECT_TRUE(dirExists(tmp / "a/b/c"));
  EXPECT_EQ(fileMode(tmp / "a/b"), 0755u);
  EXPECT_FALSE(makeDirs(tmp / "a/b/c", 0755)) << "an existing folder is no error";

  testing::writeExecutable(tmp / "file", "x");
  Error err = makeDirs(tmp / "file/sub", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(Files, WriteFileKeepsBitsOfAnExistingFile) {
  ScopedTempDir tmp;
  ::umask(022);
  const std::string p = tmp / "script.sh";
  ASSERT_FALSE(writeFile(p, "first, longer text", 0755));
  EXPECT_EQ(fileMode(p), 0755u);
  ::chmod(p.c_str(), 0700);
  ASSERT_FALSE(writeFile(p, "second", 0755));
  EXPECT_EQ(readFile(p), "second");
  EXPECT_EQ(fileMode(p), 0700u);
}

TEST(Files, AtomicWriteReplacesWholeAtOwnerOnlyModeAndFailsCleanly) {
  ScopedTempDir tmp;
  const std::string p = tmp / "tarnwick.json";
  testing::writeExecutable(p, "old content");
  ::chmod(p.c_str(), 0644);
  ASSERT_FALSE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(readFile(p), "new");
  EXPECT_EQ(fileMode(p), 0600u);

  if (::geteuid() != 0) {  // root ignores folder permissions
    ::chmod(tmp.path().c_str(), 0500);
    Error err = writeFileAtomic(p, "newer", 0600);
    ::chmod(tmp.path().c_str(), 0700);
    EXPECT_TRUE(err);
    EXPECT_EQ(readFile(p), "new");
  }
  // Writing into a missing folder fails and leaves nothing behind.
  EXPECT_TRUE(writeFileAtomic(tmp / "missing/x.json", "data", 0600));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only tarnwick.json, no temporary file";
}

// A replaced file passes on its bits only when it is the user's own with
// no other name, and then only within 0755; a file another account planted
// passes on nothing (its 06777 would make the user's script set-id, its
// 0000 or 0644 would make the Desktop application unstartable), and
// neither does a hard link to one of the user's files: macOS lets any
// account link a file it can reach into a folder open to it, so the bits
// of ~/.zsh_history (0600) would leave the launch script unrunnable. The
// test makes that link itself (as root where it runs as root), which on
// a Mac another account can do. Whatever is kept, the owner gets what
// the file's mode gives the owner: a script stays runnable.
TEST(Files, ReplacedFileKeepsOnlyTheUsersOwnModeWithin0755) {
  ScopedTempDir tmp;
  enum Existing { own, others, hardLink };
  const struct {
    Existing existing;
    mode_t before, after;
    mode_t mask = 022;
  } cases[] = {
      {own, 0777, 0755},    {own, 0666, 0744},    {own, 0622, 0700},    {own, 0700, 0700},
      {own, 0755, 0755},    {own, 0640, 0740},    {own, 06777, 0755},   {own, 01700, 0700},
      {own, 0000, 0700},    {own, 0000, 0700, 0777},
      {others, 06777, 0755}, {others, 0000, 0755}, {others, 0644, 0755}, {others, 0700, 0755},
      {others, 0644, 0700, 0177},
      {hardLink, 0600, 0755}, {hardLink, 0644, 0755}, {hardLink, 0755, 0755},
      {hardLink, 0600, 0700, 0077},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existing == own ? "own " : c.existing == others ? "another account's "
                                                                                : "hard link to ") +
                 std::to_string(c.before) + " umask " + std::to_string(c.mask));
    const std::string p = tmp / "start-tarnwick.sh", history = tmp / "zsh_history";
    std::filesystem::remove(p);
    std::filesystem::remove(history);
    if (c.existing == hardLink) {
      ASSERT_FALSE(writeFile(history, "the user's history", 0600));
      ASSERT_EQ(::chmod(history.c_str(), c.before), 0);
      ASSERT_EQ(::link(history.c_str(), p.c_str()), 0);
    } else {
      ASSERT_FALSE(writeFile(p, "old", 0600));
      if (c.existing == others && !testing::giveToAnotherAccount(p)) {
        continue;
      }
      ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    }
    const mode_t saved = ::umask(c.mask);
    Error err = replaceFile(p, "new", 0755);
    ::umask(saved);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(fileMode(p), c.after) << std::oct << fileMode(p);
    EXPECT_EQ(readFile(p), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    if (c.existing == hardLink) {
      EXPECT_EQ(fileMode(history), c.before) << "the file linked to keeps its mode";
      EXPECT_EQ(readFile(history), "the user's history");
    }
  }
}

// narrowDirMode's error text, or "", as `account` in a child: root opens
// every folder, so a folder the user may not open needs another user.
std::string narrowDirModeAs(const struct passwd& account, const std::string& path, mode_t bits) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.pw_gid) != 0 ||
        ::setuid(account.pw_uid) != 0) {
      ::_exit(2);
    }
    const std::string text = narrowDirMode(path, bits).text();
    ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child as " + std::string(account.pw_name) + " failed: status " +
           std::to_string(status);
  }
  return text;
}

// Narrowing works on the user's own folders; a folder of another account
// or a link where a folder should be is an error naming it, and stays as
// it is (root passes every ownership check, so "another account" is one
// that only root can give a folder to).
TEST(Files, NarrowDirModeChangesOnlyFoldersTheUserOwns) {
  ScopedTempDir tmp;
  const struct passwd* nobody = ::getpwnam("nobody");
  enum Kind { ownFolder, othersFolder, closedFolder, linkToOwnFolder, ownFile, nothing };
  const struct {
    const char* name;
    Kind kind;
    mode_t before, bits, after;
  } cases[] = {
      {"own, open to all", ownFolder, 0777, 022, 0755},
      {"own, log folder", ownFolder, 0777, 077, 0700},
      {"own, sticky and open", ownFolder, 01777, 022, 01755},
      {"own, already closed", ownFolder, 0750, 022, 0750},
      {"another account's", othersFolder, 0777, 022, 0777},
      // Left to the write that follows, which reports what is wrong.
      {"one the user may not open", closedFolder, 0333, 022, 0333},
      {"link to an own folder", linkToOwnFolder, 0777, 022, 0777},
      {"a file", ownFile, 0666, 022, 0666},
      {"nothing", nothing, 0, 022, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = tmp / (std::string("target ") + c.name);
    const std::string p = c.kind == linkToOwnFolder ? tmp / c.name : target;
    switch (c.kind) {
      case ownFolder:
      case othersFolder:
      case closedFolder:
      case linkToOwnFolder:
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        break;
      case ownFile:
        ASSERT_FALSE(writeFile(target, "", 0600));
        break;
      case nothing:
        break;
    }
    if (c.kind == othersFolder && !testing::giveToAnotherAccount(target)) {
      continue;
    }
    if (c.kind == linkToOwnFolder) {
      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    }
    if (c.kind != nothing) {
      ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    }

    if (c.kind == closedFolder && ::geteuid() == 0) {
      if (!nobody) {
        std::cout << "skipped: no account to drop root for\n";
        continue;
      }
      ::chmod(tmp.path().c_str(), 0711);  // nobody reaches the folder, not into it
      EXPECT_EQ(narrowDirModeAs(*nobody, p, c.bits), "");
      ::chmod(tmp.path().c_str(), 0700);
      continue;
    }
    Error err = narrowDirMode(p, c.bits);
    switch (c.kind) {
      case othersFolder:
        EXPECT_EQ(err.text(), testing::othersFolderError(p));
        break;
      case linkToOwnFolder:
        EXPECT_EQ(err.text(), testing::linkOnTheWayError(p));
        break;
      default:
        EXPECT_FALSE(err) << err.text();
    }
    struct stat st {};
    if (c.kind == nothing) {
      EXPECT_NE(::lstat(p.c_str(), &st), 0) << "nothing was created";
      continue;
    }
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
  }
}

// Every writer reaches its folder from the home folder down without
// following a link, and writes nothing into a folder of another account.
// Every folder a writer makes has the mode it was asked for, less the
// umask.
// The home folder itself may be reached through a link (a moved home), and
// outside the home folder the folders that exist are taken as given (the
// temporary folder is reached through /tmp -> /private/tmp on a Mac).
TEST(Files, FoldersBelowHomeAreReachedWithoutFollowingLinks) {
  enum Obstacle { none, link, othersFolder, linkOutsideHome, nothingYet };
  const mode_t savedMask = ::umask(022);
  const struct {
    const char* name;
    std::function<Error(const std::string& dir)> write;  // into dir/b, made beforehand
    bool createsB;  // the operation makes dir/b itself
  } operations[] = {
      {"makeDirs", [](const std::string& d) { return makeDirs(d + "/b/c", 0750); }, true},
      {"makeOwnDirs", [](const std::string& d) { return makeOwnDirs(d + "/b", 0750); }, true},
      {"narrowDirMode", [](const std::string& d) { return narrowDirMode(d + "/b", 022); }, false},
      {"writeFileAtomic",
       [](const std::string& d) { return writeFileAtomic(d + "/b/f", "new", 0600); }, false},
      {"replaceFile", [](const std::string& d) { return replaceFile(d + "/b/f", "new", 0644); },
       false},
      {"removeLink", [](const std::string& d) { return removeLink(d + "/b/l"); }, false},
      {"removeUnlessOwnFile", [](const std::string& d) { return removeUnlessOwnFile(d + "/b/l"); },
       false},
  };
  for (const auto& op : operations) {
    for (Obstacle obstacle : {none, link, othersFolder, linkOutsideHome, nothingYet}) {
      if (obstacle == nothingYet && !op.createsB) continue;
      SCOPED_TRACE(std::string(op.name) + " obstacle " + std::to_string(obstacle));
      ScopedTempDir tmp;
      ASSERT_EQ(::mkdir((tmp / "home").c_str(), 0755), 0);
      ASSERT_EQ(::symlink((tmp / "home").c_str(), (tmp / "home link").c_str()), 0);
      ScopedEnv home("HOME", (tmp / "home link").c_str());
      // "elsewhere/b" is what a link leads to: its 0777 and its link "l"
      // must stay, and nothing may be written there.
      ASSERT_FALSE(makeDirs(tmp / "elsewhere/b", 0777));
      ASSERT_EQ(::chmod((tmp / "elsewhere/b").c_str(), 0777), 0);
      ASSERT_EQ(::symlink("/nowhere", (tmp / "elsewhere/b/l").c_str()), 0);
      const std::string a = tmp / "home link/a";
      std::string dir = a;
      switch (obstacle) {
        case none:
        case othersFolder:
          ASSERT_FALSE(makeDirs(a + "/b", 0777));
          ASSERT_EQ(::chmod((a + "/b").c_str(), 0777), 0);
          ASSERT_EQ(::symlink("/nowhere", (a + "/b/l").c_str()), 0);
          if (obstacle == othersFolder && !testing::giveToAnotherAccount(a)) {
            continue;
          }
          break;
        case link:
          ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), a.c_str()), 0);
          break;
        case linkOutsideHome:
          ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "outside").c_str()), 0);
          dir = tmp / "outside";
          break;
        case nothingYet:
          break;
      }
      Error err = op.write(dir);
      switch (obstacle) {
        case none:
        case linkOutsideHome:
          EXPECT_FALSE(err) << err.text();
          break;
        case nothingYet: {
          EXPECT_FALSE(err) << err.text();
          size_t made = 0;
          for (const auto& e : std::filesystem::recursive_directory_iterator(tmp / "home")) {
            SCOPED_TRACE(e.path().string());
            EXPECT_EQ(fileMode(e.path().string()), 0750u) << std::oct << fileMode(e.path().string());
            ++made;
          }
          EXPECT_EQ(made, op.name == std::string("makeDirs") ? 3u : 2u);
          break;
        }
        case link:
          EXPECT_EQ(err.text(), testing::linkOnTheWayError(a));
          break;
        case othersFolder:
          EXPECT_EQ(err.text(), testing::othersFolderError(a));
          break;
      }
      if (obstacle == link || obstacle == othersFolder) {
        EXPECT_EQ(testing::listDir(tmp / "elsewhere/b"), std::vector<std::string>{"l"});
        EXPECT_EQ(fileMode(tmp / "elsewhere/b"), 0777u);
        if (obstacle == othersFolder) {
          EXPECT_EQ(testing::listDir(a + "/b"), std::vector<std::string>{"l"});
          EXPECT_EQ(fileMode(a + "/b"), 0777u);
        }
      }
    }
  }
  ::umask(savedMask);
}

// Root passes every ownership check, so this runs as the other account in
// a child process: for an ordinary user, a folder of root's on the way is
// no refusal (root may write anywhere anyway; ~/Library/LaunchAgents made
// with sudo, say: the write itself then reports that it may not), and one
// of a third account is. A folder of root's that others may write, which
// the user cannot close, is refused by makeClosedDirs unless its sticky bit
// keeps each entry its owner's.
TEST(Files, AnOrdinaryUserWritesThroughRootsFoldersButNotAThirdAccounts) {
  if (!testing::runsAsRoot()) GTEST_SKIP() << "only root can become another account";
  ScopedTempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp / "home";
  ASSERT_FALSE(makeDirs(home + "/root's", 0777));
  ASSERT_FALSE(makeDirs(home + "/third's", 0777));
  ASSERT_EQ(::chmod((home + "/root's").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((home + "/third's").c_str(), 0777), 0);
  ASSERT_TRUE(testing::giveToAnotherAccount(home));
  const unsigned third = testing::kAnotherAccount + 1;
  ASSERT_EQ(::chown((home + "/third's").c_str(), third, third), 0);
  ASSERT_FALSE(makeDirs(home + "/root's sticky", 0777));
  ASSERT_EQ(::chmod((home + "/root's sticky").c_str(), 01777), 0);
  ScopedEnv homeEnv("HOME", home.c_str());
  const std::string wantThird = testing::othersFolderError(home + "/third's", third);
  const std::string wantOpen =
      "文件夹 " + home + "/root's 不属于你，其他账户也能在其中改名或替换，安装程序无法收紧它";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    if (::setgid(testing::kAnotherAccount) != 0 || ::setuid(testing::kAnotherAccount) != 0) {
      ::_exit(64);
    }
    if (makeOwnDirs(home + "/root's/x", 0755)) failed |= 1;
    // root's own folder is left as it is: only its owner may change its mode.
    if (makeOwnDirs(home + "/root's", 0700)) failed |= 16;
    if (writeFileAtomic(home + "/root's/x/f", "data", 0600)) failed |= 2;
    if (writeFileAtomic(home + "/third's/f", "data", 0600).text() != wantThird) failed |= 4;
    if (makeDirs(home + "/third's/y", 0755).text() != wantThird) failed |= 8;
    if (makeClosedDirs(home + "/root's", 0755).text() != wantOpen) failed |= 32;
    if (makeClosedDirs(home + "/root's sticky", 0755)) failed |= 64;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1, 2: refused root's folder; 4, 8: took a third account's; 16: narrowed root's; "
         "32: closed root's open folder; 64: refused root's sticky one";
  EXPECT_EQ(fileMode(home + "/root's"), 0777u);
  EXPECT_EQ(readFile(home + "/root's/x/f"), "data");
  EXPECT_TRUE(testing::listDir(home + "/third's").empty());
}

// What launchd or the launch script would open by name and follow goes;
// the user's own file stays. A link goes, never what it names. A folder
// at a log's name would keep the log from ever being written: an empty one
// goes; one with something in it (another account's, say) is an error that
// names it, and stays with what is in it (makeLogDir then moves the whole
// log folder aside). removeLink takes links alone.
TEST(Files, RemoveUnlessOwnFileAndRemoveLinkTakeOnlyTheEntry) {
  ScopedTempDir tmp;
  const std::string precious = tmp / "precious";
  ASSERT_FALSE(writeFile(precious, "the user's own file", 0600));
  enum Kind {
    ownFile, othersFile, linkToFile, danglingLink, fifo, hardLink, emptyFolder, fullFolder,
    othersFolder, nothing
  };
  enum Fate { stays, goes, refused };
  const struct {
    const char* name;
    Kind kind;
    Fate unlessOwnFile, ifLink;
  } cases[] = {
      {"own file", ownFile, stays, stays},
      {"another account's", othersFile, goes, stays},
      {"link to a file", linkToFile, goes, goes},
      {"dangling link", danglingLink, goes, goes},
      {"fifo", fifo, goes, stays},
      {"hard link", hardLink, goes, stays},
      {"empty folder", emptyFolder, goes, stays},
      {"folder with a file in it", fullFolder, refused, stays},
      {"another account's folder with a file in it", othersFolder, refused, stays},
      {"nothing", nothing, stays, stays},
  };
  for (auto remove : {removeUnlessOwnFile, removeLink}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (remove == removeLink ? " removeLink" : ""));
      const std::string p = tmp / "dir/autostart.log";
      ASSERT_FALSE(makeDirs(tmp / "dir", 0700));
      switch (c.kind) {
        case ownFile:
        case othersFile:
          ASSERT_FALSE(writeFile(p, "log", 0644));
          break;
        case linkToFile:
          ASSERT_EQ(::symlink(precious.c_str(), p.c_str()), 0);
          break;
        case danglingLink:
          ASSERT_EQ(::symlink((tmp / "gone").c_str(), p.c_str()), 0);
          break;
        case fifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
          break;
        case hardLink:
          ASSERT_EQ(::link(precious.c_str(), p.c_str()), 0);
          break;
        case emptyFolder:
          ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
          break;
        case fullFolder:
        case othersFolder:
          ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
          ASSERT_FALSE(writeFile(p + "/inside", "theirs", 0600));
          break;
        case nothing:
          break;
      }
      if ((c.kind == othersFile && !testing::giveToAnotherAccount(p)) ||
          (c.kind == othersFolder &&
           !(testing::giveToAnotherAccount(p + "/inside") && testing::giveToAnotherAccount(p)))) {
        std::filesystem::remove_all(tmp / "dir");
        continue;
      }
      Error err = remove(p);
      const Fate fate = remove == removeLink ? c.ifLink : c.unlessOwnFile;
      EXPECT_EQ(err.text(), fate == refused ? "rmdir " + p + ": directory not empty" : "");
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st) != 0, fate == goes || c.kind == nothing);
      EXPECT_EQ(testing::listDir(tmp / "dir").size(), fate == goes || c.kind == nothing ? 0u : 1u);
      if (fate == refused) {
        EXPECT_EQ(readFile(p + "/inside"), "theirs");
      }
      EXPECT_EQ(readFile(precious), "the user's own file");
      std::filesystem::remove_all(tmp / "dir");
    }
  }
}

// A folder the user cannot clear is moved aside whole, with what is in it,
// to a free name beside it; nothing there is no error, and a folder that
// cannot be moved (its own folder closed to the user) is an error that
// names it.
TEST(Files, MoveAsideRenamesTheWholeFolderToAFreeName) {
  ScopedTempDir tmp;
  const std::string logs = tmp / "Logs", dir = logs + "/Tarnwick";
  ASSERT_FALSE(makeDirs(dir + "/gateway.log", 0700));
  ASSERT_FALSE(writeFile(dir + "/gateway.log/inside", "theirs", 0600));
  ASSERT_FALSE(moveAside(dir));
  std::vector<std::string> names = testing::listDir(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 15), "Tarnwick.moved-");
  EXPECT_EQ(names[0].size(), 21u);
  EXPECT_EQ(readFile(logs + "/" + names[0] + "/gateway.log/inside"), "theirs");
  EXPECT_FALSE(moveAside(dir)) << "nothing there";
  EXPECT_EQ(testing::listDir(logs), names);

  // An empty folder at a name tried would be replaced by rename: a second
  // move finds another name.
  ASSERT_FALSE(makeDirs(dir, 0700));
  ASSERT_FALSE(moveAside(dir));
  names = testing::listDir(logs);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(testing::listDir(logs + "/" + names[0]).size() +
                  testing::listDir(logs + "/" + names[1]).size() ==
              1u);

  if (::geteuid() == 0) {
    std::cout << "skipped a folder that cannot be moved: root may move any\n";
    return;
  }
  ASSERT_FALSE(makeDirs(dir, 0700));
  ASSERT_EQ(::chmod(logs.c_str(), 0500), 0);
  Error err = moveAside(dir);
  ::chmod(logs.c_str(), 0700);
  EXPECT_EQ(err.text(), "rename " + dir + ": permission denied");
  EXPECT_TRUE(dirExists(dir));
}

// A Folder makes and writes only in itself: a name of more than one
// component is refused before anything is made or written. Taken as it is,
// "../x" would land in the folder above, "sub/x" in a folder never opened
// or checked, and an absolute path anywhere (openat ignores the folder's
// descriptor for one).
TEST(Files, AFolderTakesOnlyANameOfOneComponent) {
  ScopedTempDir tmp;
  ASSERT_FALSE(makeDirs(tmp / "app/sub", 0755));
  const Result<Folder> app = openOwnDirs(tmp / "app", 0755);
  ASSERT_FALSE(app.err) << app.err.text();
  const std::string elsewhere = tmp / "elsewhere";
  for (const std::string& name : {std::string("../x"), std::string("sub/x"), elsewhere,
                                  std::string(".."), std::string(".")}) {
    SCOPED_TRACE(name);
    Error err = app.value.replaceFile(name, "data", 0644);
    EXPECT_EQ(err.text(), "open " + tmp / "app/" + name + ": invalid argument");
    const Result<Folder> made = app.value.makeSubDir(name, 0755);
    EXPECT_EQ(made.err.text(), "mkdir " + joinPath({tmp / "app", name}) + ": invalid argument");
    EXPECT_EQ(testing::listDir(tmp.path()), (std::vector<std::string>{"app"}));
    EXPECT_EQ(testing::listDir(tmp / "app"), std::vector<std::string>{"sub"});
    EXPECT_TRUE(testing::listDir(tmp / "app/sub").empty());
  }
}

// A run killed halfway leaves "<name>.tmp-XXXXXX" (which may hold the key);
// the next write of that name removes it, and nothing else.
TEST(Files, AWriteRemovesItsOwnStaleTemporaryFilesOnly) {
  ScopedTempDir tmp;
  ASSERT_FALSE(makeDirs(tmp / "dir", 0755));
  ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0755));
  const std::string precious = tmp / "elsewhere/precious";
  ASSERT_FALSE(writeFile(precious, "the user's own file", 0600));
  enum Kind { file, link, folder, fifo };
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"x.json.tmp-aB3dE9", file, true},        // this layer's name
      {"x.json.tmp-09afbe81c2d4", file, true},  // the launch script's rewrite's
      {"x.json.tmp-09AFBE81C2D4", file, false},
      {"x.json.tmp-09afbe81c2d", file, false},
      {"x.json.tmp-aB3dE", file, false},
      {"x.json.tmp-aB3dE9Z", file, false},
      {"x.json.tmp-aB3d-9", file, false},
      {"x.json.tmp-aB3dE9.bak", file, false},
      {"x.json.tmp-", file, false},
      {"x.json.TMP-aB3dE9", file, false},
      {"xx.json.tmp-aB3dE9", file, false},
      {"y.json.tmp-aB3dE9", file, false},  // another artefact's
      {"x.json.tmp-lnk123", link, false},
      {"x.json.tmp-dir123", folder, false},
      {"x.json.tmp-fif123", fifo, false},
  };
  for (const auto& c : cases) {
    const std::string p = tmp / (std::string("dir/") + c.name);
    switch (c.kind) {
      case file:
        ASSERT_FALSE(writeFile(p, "sk-stale-key", 0600));
        break;
      case link:
        ASSERT_EQ(::symlink(precious.c_str(), p.c_str()), 0);
        break;
      case folder:
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        break;
      case fifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        break;
    }
  }
  ASSERT_FALSE(writeFileAtomic(tmp / "dir/x.json", "new", 0600));
  std::vector<std::string> want{"x.json"};
  for (const auto& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::listDir(tmp / "dir"), want);
  EXPECT_EQ(readFile(precious), "the user's own file");
  EXPECT_EQ(readFile(tmp / "dir/x.json"), "new");
}

TEST(Files, TempDirIsOwnerOnlyAndNeverReused) {
  ScopedTempDir tmp;
  auto a = makeTempDir(tmp.path(), "tarnwick-setup-step");
  auto b = makeTempDir(tmp.path(), "tarnwick-setup-step");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(a.value.rfind(tmp / "tarnwick-setup-step", 0), 0u);
  EXPECT_EQ(fileMode(a.value), 0700u);
  EXPECT_TRUE(makeTempDir(tmp / "missing", "x").err);
}

TEST(Files, ExistenceTestsFollowLinks) {
  ScopedTempDir tmp;
  ASSERT_FALSE(makeDirs(tmp / "dir", 0755));
  testing::writeExecutable(tmp / "file", "");
  ::symlink((tmp / "dir").c_str(), (tmp / "dirlink").c_str());
  ::symlink((tmp / "gone").c_str(), (tmp / "broken").c_str());
  EXPECT_TRUE(dirExists(tmp / "dirlink"));
  EXPECT_FALSE(fileExists(tmp / "dirlink"));
  EXPECT_TRUE(fileExists(tmp / "file"));
  EXPECT_FALSE(fileExists(tmp / "broken"));
  EXPECT_FALSE(dirExists(tmp / "broken"));
}

}  // namespace
}  // namespace tarnwick
