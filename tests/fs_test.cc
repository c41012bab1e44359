#include "platform/fs.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "fakes.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::readFile;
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

TEST(Files, ReplacedFileKeepsItsModeLessGroupAndOtherWrite) {
  ScopedTempDir tmp;
  const struct {
    mode_t before, after;
  } cases[] = {
      {0777, 0755}, {0666, 0644}, {0622, 0600}, {0700, 0700}, {0755, 0755}, {0640, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    const std::string p = tmp / "start-tarnwick.sh";
    ASSERT_FALSE(writeFile(p, "old", 0600));
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    ASSERT_FALSE(replaceFile(p, "new", 0755));
    EXPECT_EQ(readFile(p), "new");
    EXPECT_EQ(fileMode(p), c.after);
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

// Root passes every ownership check, so "another account's folder" is one
// given to nobody; without root no folder can be given away. A folder the
// user may not open is, under root, root's own opened by nobody.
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
    if (c.kind == othersFolder) {
      if (::geteuid() != 0 || !nobody) {
        std::cout << "skipped: only root can give a folder to another account\n";
        continue;
      }
      ASSERT_EQ(::chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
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
    } else {
      Error err = narrowDirMode(p, c.bits);
      EXPECT_FALSE(err) << err.text();
    }
    struct stat st {};
    if (c.kind == nothing) {
      EXPECT_NE(::lstat(p.c_str(), &st), 0) << "nothing was created";
      continue;
    }
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
    if (c.kind == othersFolder) {
      EXPECT_EQ(st.st_uid, nobody->pw_uid);
    }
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
