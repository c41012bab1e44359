#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
