// Tool lookup, the tool environment and the generated install bodies.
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

TEST(InstallBodies, MatchTheirGoldenTexts) {
  EXPECT_EQ(homebrewInstallBody("https://install.example/install.sh"),
            golden("homebrew_install_body.txt"));
  const std::string_view bottles[] = {"", "https://one.example/homebrew-bottles",
                                      "https://two.example/homebrew-bottles"};
  const std::string_view apis[] = {"", "https://one.example/homebrew-bottles/api",
                                   "https://two.example/homebrew-bottles/api"};
  const std::string body = nodeInstallBody("/opt/homebrew/bin/brew", bottles, apis);
  EXPECT_EQ(body, golden("node_install_body.txt"));
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 16);
}

constexpr homebrewMirror kTestMirrors[] = {
    {"https://one.example/git/homebrew/install.git", "https://one.example/git/homebrew",
     "https://one.example/homebrew-bottles", "https://one.example/homebrew-bottles/api"},
    {"https://two.example/misc/brew-install.sh", "https://two.example",
     "https://two.example/homebrew-bottles", "https://two.example/homebrew-bottles/api"},
};

// The official lines stay the first attempt, unchanged; the mirror
// attempts follow them.
TEST(InstallBodies, HomebrewMirrorAttemptsFollowTheOfficialLines) {
  const std::string body = homebrewInstallBody("https://install.example/install.sh",
                                               {"/opt/homebrew", "/usr/local"}, kTestMirrors);
  EXPECT_EQ(body, golden("homebrew_install_body_mirrors.txt"));
  EXPECT_EQ(body.rfind(golden("homebrew_install_body.txt") + "\n", 0), 0u);
}

// The body run by bash with stand-ins for curl and git that serve the
// installers of a table (a missing entry refuses, as an unreachable host
// does). Each installer records the Homebrew variables it ran with and may
// put brew into a prefix. The attempts stop at the first that leaves brew,
// and a mirror's variables reach that mirror's attempt alone.
TEST(InstallBodies, HomebrewAttemptsStopAtTheFirstThatLeavesBrew) {
  const std::string official = "https://install.example/install.sh";
  const std::string record =
      "echo \"NAME brew=${HOMEBREW_BREW_GIT_REMOTE-unset} core=${HOMEBREW_CORE_GIT_REMOTE-unset} "
      "api=${HOMEBREW_API_DOMAIN-unset} bottle=${HOMEBREW_BOTTLE_DOMAIN-unset} "
      "ni=${NONINTERACTIVE-unset}\" >> \"$T/attempts.log\"\n";
  const std::string one =
      "one brew=https://one.example/git/homebrew/brew.git "
      "core=https://one.example/git/homebrew/homebrew-core.git "
      "api=https://one.example/homebrew-bottles/api bottle=https://one.example/homebrew-bottles ni=1";
  const std::string two =
      "two brew=https://two.example/brew.git core=https://two.example/homebrew-core.git "
      "api=https://two.example/homebrew-bottles/api bottle=https://two.example/homebrew-bottles ni=1";
  const std::string officialRan =
      "official brew=unset core=unset api=unset bottle=unset ni=1";
  enum Outcome { refuses, runsWithoutBrew, putsBrew };
  struct Case {
    const char* name;
    Outcome official, first, second;
    std::string attempts;  // attempts.log
    std::string asked;     // requests.log: the installers asked for, in order
    bool brew;
  } cases[] = {
      {"official works", putsBrew, putsBrew, putsBrew, officialRan + "\n",
       "official\n", true},
      {"official refuses, first mirror works", refuses, putsBrew, putsBrew, one + "\n",
       "official\none\n", true},
      {"official leaves no brew, first mirror fails, second works", runsWithoutBrew, refuses,
       putsBrew, officialRan + "\n" + two + "\n", "official\none\ntwo\n", true},
      {"all fail", refuses, runsWithoutBrew, refuses, one + "\n", "official\none\ntwo\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir t;
    for (const char* d : {"bin", "served", "p1", "p2"}) makeDir(t / d);
    // curl -fsSL URL prints the installer served at URL; git clone --depth=1
    // URL DEST copies the repository served at URL.
    writeExecutable(t / "bin/curl", R"sh(#!/bin/bash
k="$T/served/$(printf %s "${@: -1}" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -f "$k" ] || { echo "curl: (7) Failed to connect" >&2; exit 7; }
cat "$k"
)sh");
    writeExecutable(t / "bin/git", R"sh(#!/bin/bash
[ "$1 $2" = "clone --depth=1" ] || exit 2
k="$T/served/$(printf %s "$3" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -d "$k" ] || { echo "fatal: unable to access '$3'" >&2; exit 128; }
cp -R "$k" "$4"
)sh");
    auto serve = [&](const std::string& url, const std::string& name, Outcome o,
                     const std::string& prefix, bool repository) {
      std::string key = url;
      for (char& ch : key)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      ASSERT_FALSE(writeFile(t / ("served/" + key + ".name"), name + "\n", 0644));
      if (o == refuses) return;
      std::string script = "#!/bin/bash\n" + record +
                                 (o == putsBrew ? "mkdir -p \"" + prefix + "/bin\" && touch \"" +
                                                      prefix + "/bin/brew\"\n"
                                                : "");
      script.replace(script.find("NAME"), 4, name);
      if (repository) {
        makeDir(t / ("served/" + key));
        ASSERT_FALSE(writeFile(t / ("served/" + key + "/install.sh"), script, 0644));
      } else {
        ASSERT_FALSE(writeFile(t / ("served/" + key), script, 0644));
      }
    };
    serve(official, "official", c.official, t / "p1", false);
    serve(std::string(kTestMirrors[0].Installer), "one", c.first, t / "p1", true);
    serve(std::string(kTestMirrors[1].Installer), "two", c.second, t / "p2", false);
    std::string body = homebrewInstallBody(official, {t / "p1", t / "p2"}, kTestMirrors);
    // No password prompt here: the sudo lines are for the Terminal window.
    for (size_t at; (at = body.find("/usr/bin/sudo -v")) != std::string::npos;)
      body.replace(at, 16, ":");
    ProcessResult r = runProcess(
        {"/bin/bash", {"-c", body}, {"T=" + t.path(), "PATH=" + (t / "bin") + ":/usr/bin:/bin"}},
        Capture::combined);
    EXPECT_FALSE(r.err) << r.output;
    EXPECT_EQ(readFile(t / "requests.log"), c.asked) << r.output;
    EXPECT_EQ(readFile(t / "attempts.log"), c.attempts) << r.output;
    const bool brew = ::access((t / "p1/bin/brew").c_str(), F_OK) == 0 ||
                      ::access((t / "p2/bin/brew").c_str(), F_OK) == 0;
    EXPECT_EQ(brew, c.brew) << r.output;
    EXPECT_EQ(r.output.find("今后 brew update 也将从该镜像") != std::string::npos,
              c.brew && c.official != putsBrew)
        << r.output;
  }
}

TEST(InstallBodies, TheProductTablesGiveOfficialSourceFirstAndSixteenLines) {
  const std::string body = nodeInstallBody("/b/brew", homebrewBottleDomains, homebrewAPIDomains);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 16);
  EXPECT_LT(body.find("unset HOMEBREW_BOTTLE_DOMAIN"), body.find("export HOMEBREW_BOTTLE_DOMAIN"));
  EXPECT_NE(body.find("export HOMEBREW_API_DOMAIN=\"" + std::string(homebrewBottleDomains[2]) +
                      "/api\"\n"),
            std::string::npos);
}

// A brew path that came from a hostile search path stays one literal word.
TEST(InstallBodies, BrewPathCannotRunCommands) {
  ScopedTempDir t;
  const std::string hostile = "/x/$(touch pwned1)/`touch pwned2`/\"quoted\"/back\\slash/$HOME/brew";
  const std::string body = nodeInstallBody(hostile, {}, {});
  const std::string firstLine = body.substr(0, body.find('\n'));
  ProcessResult r =
      runProcess({"/bin/bash",
                  {"-c", "cd " + t.path() + " && " + firstLine + " && printf %s \"$BREW\""},
                  {"HOME=/h"}},
                 Capture::combined);
  EXPECT_FALSE(r.err) << r.output;
  EXPECT_EQ(r.output, hostile);
  EXPECT_TRUE(testing::entriesWithPrefix(t.path(), "pwned").empty());
}

}  // namespace
}  // namespace tarnwick
