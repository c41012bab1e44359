// Tool lookup and the tool environment.
#include "homebrew.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "config.h"
#include "fakes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "prereq_support.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

using testing::makeDir;
using testing::golden;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedEnviron;
using testing::ScopedTempDir;
using testing::writeExecutable;

TEST(FindExecutable, PrefixesFirstThenTheSearchPath) {
  ScopedTempDir t;
  for (const char* d : {"a", "a/bin", "b", "b/bin", "path1", "path2", "real", "link"})
    makeDir(t / d);
  writeExecutable(t / "a/bin/both", "");
  writeExecutable(t / "b/bin/both", "");
  writeExecutable(t / "b/bin/second", "");
  makeDir(t / "a/bin/dir");  // a folder is no command
  writeExecutable(t / "b/bin/dir", "");
  writeExecutable(t / "a/bin/plain", "");
  ::chmod((t / "a/bin/plain").c_str(), 0644);  // in a prefix, no execute bit is needed
  writeExecutable(t / "path1/onpath", "");
  writeExecutable(t / "path2/onpath", "");
  writeExecutable(t / "path1/notexec", "");
  ::chmod((t / "path1/notexec").c_str(), 0644);
  makeDir(t / "real/bin");
  writeExecutable(t / "real/bin/linked", "");
  ::symlink((t / "real/bin").c_str(), (t / "link/bin").c_str());

  ScopedEnv path("PATH", (t / "path1:" + t / "path2").c_str());
  const Prefixes prefixes = {t / "a", t / "b//", t / "link"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"both", t / "a/bin/both"},
      {"second", t / "b/bin/second"},  // joined lexically: "b//" + bin
      {"dir", t / "b/bin/dir"},
      {"plain", t / "a/bin/plain"},
      {"linked", t / "link/bin/linked"},
      {"onpath", t / "path1/onpath"},
      {"notexec", ""},
      {"nowhere", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findExecutable(c.name, prefixes), c.want) << c.name;
}

// A match through an empty or relative search-path element is not trusted.
TEST(FindExecutable, RelativeSearchPathMatchesGiveNothing) {
  ScopedTempDir t;
  writeExecutable(t / "tool", "");
  testing::ScopedChdir here(t.path());
  std::string viaEmpty, viaDot, sanity;
  {
    ScopedEnv path("PATH", ":/nonexistent");
    viaEmpty = findExecutable("tool", {});
    sanity = lookPath("tool");
  }
  {
    ScopedEnv path("PATH", ".");
    viaDot = findExecutable("tool", {});
  }
  EXPECT_EQ(sanity, "tool");  // the lookup itself does find it
  EXPECT_EQ(viaEmpty, "");
  EXPECT_EQ(viaDot, "");
}

TEST(FindExecutable, BrewAndTarnwick) {
  ScopedTempDir t;
  for (const char* d : {"opt", "opt/bin", "usr", "usr/bin", "empty"}) makeDir(t / d);
  writeExecutable(t / "opt/bin/brew", "");
  writeExecutable(t / "usr/bin/brew", "");
  writeExecutable(t / "usr/bin/tarnwick", "");
  ScopedEnv path("PATH", (t / "empty").c_str());
  EXPECT_EQ(findBrew({t / "opt", t / "usr"}), t / "opt/bin/brew");
  EXPECT_EQ(findBrew({t / "empty"}), "");
  EXPECT_TRUE(checkTarnwickInstalled({t / "opt", t / "usr"}));
  EXPECT_FALSE(checkTarnwickInstalled({t / "opt"}));
}

TEST(BrewEnv, PutsPresentPrefixesInFrontOfEveryPATHEntry) {
  ScopedTempDir t;
  for (const char* d : {"full", "full/bin", "full/sbin", "nosbin", "nosbin/bin", "nobin", "target",
                        "filebin", "links"}) {
    makeDir(t / d);
  }
  writeExecutable(t / "filebin/bin", "");
  ::symlink((t / "target").c_str(), (t / "links/bin").c_str());
  const std::string full = t / "full/bin:" + t / "full/sbin:";
  const std::string both = full + t / "nosbin/bin:" + t / "nosbin/sbin:";

  struct Case {
    const char* what;
    Prefixes prefixes;
    std::vector<std::string> env, want;
  } cases[] = {
      {"no bin folder anywhere: unchanged",
       {t / "nobin", t / "filebin"},
       {"B=2", "PATH=/usr/bin", "A=1"},
       {"B=2", "PATH=/usr/bin", "A=1"}},
      {"replaced in place; sbin added without its own test",
       {t / "full", t / "nosbin"},
       {"B=2", "PATH=/usr/bin", "A=1"},
       {"B=2", "PATH=" + both + "/usr/bin", "A=1"}},
      {"PATH missing: appended with an empty old value",
       {t / "full"},
       {"A=1", "B=2"},
       {"A=1", "B=2", "PATH=" + full}},
      {"only exactly PATH counts",
       {t / "full"},
       {"PATHX=/x", "path=/y", "XPATH=/z"},
       {"PATHX=/x", "path=/y", "XPATH=/z", "PATH=" + full}},
      {"every PATH entry replaced, old value from the first",
       {t / "full"},
       {"PATH=/first", "A=1", "PATH=/second"},
       {"PATH=" + full + "/first", "A=1", "PATH=" + full + "/first"}},
      {"Homebrew folders already on PATH are put in front again",
       {t / "full"},
       {"PATH=" + t / "full/bin:/bin"},
       {"PATH=" + full + t / "full/bin:/bin"}},
      {"empty PATH entry", {t / "full"}, {"PATH="}, {"PATH=" + full}},
      {"a symlinked bin counts; paths joined lexically",
       {t / "links/", t / "nobin"},
       {"PATH=/bin"},
       {"PATH=" + t / "links/bin:" + t / "links/sbin:/bin"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    {
      ScopedEnviron env(c.env);
      got = brewEnv(c.prefixes);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(BrewEnv, LeavesTheWizardsOwnEnvironmentAlone) {
  ScopedTempDir t;
  makeDir(t / "p");
  makeDir(t / "p/bin");
  ScopedEnv path("PATH", "/only/this");
  const auto before = currentEnvironment();
  const auto env = brewEnv({t / "p"});
  EXPECT_EQ(currentEnvironment(), before);
  EXPECT_NE(env, before);
  EXPECT_EQ(getenv("PATH"), std::string("/only/this"));
}

}  // namespace
}  // namespace tarnwick
