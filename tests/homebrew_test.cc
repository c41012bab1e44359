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
     "https://one.example/git/homebrew/homebrew-core.git", "https://one.example/homebrew-bottles",
     "https://one.example/homebrew-bottles/api"},
    {"https://two.example/misc/brew-install.sh", "https://two.example", "",
     "https://two.example/homebrew-bottles", "https://two.example/homebrew-bottles/api"},
};

// The official lines stay the first attempt; the mirror attempts follow
// them.
TEST(InstallBodies, HomebrewMirrorAttemptsFollowTheOfficialLines) {
  const std::string body = homebrewInstallBody("https://install.example/install.sh",
                                               {"/opt/homebrew", "/usr/local"}, kTestMirrors);
  EXPECT_EQ(body, golden("homebrew_install_body_mirrors.txt"));
  EXPECT_EQ(body.rfind(golden("homebrew_install_body.txt") + "\n", 0), 0u);
}

// The body run by bash with stand-ins for curl, git and xcode-select that
// serve the installers of a table (a missing entry refuses, as an
// unreachable host does). Each installer records the Homebrew variables it
// ran with and may put a brew into a prefix, one that answers `brew config`
// or one that fails it (as a checkout without the Ruby brew pins does). The
// attempts stop at the first that leaves a working brew, a mirror's
// variables reach that mirror's attempt alone, a download cut midway runs
// nothing, and without the developer tools git is never run.
TEST(InstallBodies, HomebrewAttemptsStopAtTheFirstThatLeavesAWorkingBrew) {
  const std::string official = "https://install.example/install.sh";
  const std::string record =
      "echo \"NAME brew=${HOMEBREW_BREW_GIT_REMOTE-unset} core=${HOMEBREW_CORE_GIT_REMOTE-unset} "
      "api=${HOMEBREW_API_DOMAIN-unset} bottle=${HOMEBREW_BOTTLE_DOMAIN-unset} "
      "ni=${NONINTERACTIVE-unset} prompt=${GIT_TERMINAL_PROMPT-unset}\" >> \"$T/attempts.log\"\n";
  const std::string one =
      "one brew=https://one.example/git/homebrew/brew.git "
      "core=https://one.example/git/homebrew/homebrew-core.git "
      "api=https://one.example/homebrew-bottles/api bottle=https://one.example/homebrew-bottles "
      "ni=1 prompt=0";
  const std::string two =
      "two brew=https://two.example/brew.git core=unset "
      "api=https://two.example/homebrew-bottles/api bottle=https://two.example/homebrew-bottles "
      "ni=1 prompt=0";
  const std::string officialRan =
      "official brew=unset core=unset api=unset bottle=unset ni=1 prompt=unset";
  // cut: the transfer breaks after the installer's first line (curl: 18).
  enum Outcome { refuses, cut, runsWithoutBrew, putsBrokenBrew, putsBrew };
  struct Case {
    const char* name;
    Outcome official, first, second;
    bool tools;            // xcode-select -p answers
    std::string attempts;  // attempts.log
    std::string asked;     // requests.log: the installers asked for, in order
    bool brew;             // a brew is in a prefix at the end
    std::string told;      // the mirror the success line names, if any
  } cases[] = {
      {"official works", putsBrew, putsBrew, putsBrew, true, officialRan + "\n", "official\n",
       true, ""},
      {"official refuses, first mirror works", refuses, putsBrew, putsBrew, true, one + "\n",
       "official\none\n", true, "one"},
      {"official cut midway runs nothing, first mirror works", cut, putsBrew, putsBrew, true,
       one + "\n", "official\none\n", true, "one"},
      {"official leaves no brew, first mirror fails, second works", runsWithoutBrew, refuses,
       putsBrew, true, officialRan + "\n" + two + "\n", "official\none\ntwo\n", true, "two"},
      {"no developer tools: git is never run, second mirror works", refuses, putsBrew, putsBrew,
       false, two + "\n", "official\ntwo\n", true, "two"},
      {"first mirror's brew fails brew config, second works", refuses, putsBrokenBrew, putsBrew,
       true, one + "\n" + two + "\n", "official\none\ntwo\n", true, "two"},
      {"second mirror cut midway", refuses, refuses, cut, true, "", "official\none\ntwo\n", false,
       ""},
      {"all fail", refuses, runsWithoutBrew, refuses, true, one + "\n", "official\none\ntwo\n",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir t;
    for (const char* d : {"bin", "served", "p1", "p2"}) makeDir(t / d);
    // curl ... URL prints the installer served at URL, or its first line
    // and then fails as a broken transfer does; git -c credential.helper=
    // clone --depth=1 URL DEST copies the repository served at URL.
    writeExecutable(t / "bin/curl", R"sh(#!/bin/bash
k="$T/served/$(printf %s "${@: -1}" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -f "$k" ] || { echo "curl: (7) Failed to connect" >&2; exit 7; }
if [ -f "$k.cut" ]; then head -n 2 "$k"; echo "curl: (18) transfer closed" >&2; exit 18; fi
cat "$k"
)sh");
    writeExecutable(t / "bin/git", R"sh(#!/bin/bash
echo "git $*" >> "$T/git.log"
[ "$1 $2 $3 $4" = "-c credential.helper= clone --depth=1" ] || exit 2
k="$T/served/$(printf %s "$5" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -d "$k" ] || { echo "fatal: unable to access '$5'" >&2; exit 128; }
cp -R "$k" "$6"
)sh");
    writeExecutable(t / "bin/xcode-select",
                    c.tools ? "#!/bin/sh\necho /Library/Developer/CommandLineTools\n"
                            : "#!/bin/sh\necho 'xcode-select: error: unable to get active "
                              "developer directory' >&2\nexit 2\n");
    auto serve = [&](const std::string& url, const std::string& name, Outcome o,
                     const std::string& prefix, bool repository) {
      std::string key = url;
      for (char& ch : key)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      ASSERT_FALSE(writeFile(t / ("served/" + key + ".name"), name + "\n", 0644));
      if (o == refuses) return;
      if (o == cut) {
        ASSERT_FALSE(writeFile(t / ("served/" + key + ".cut"), "", 0644));
      }
      const std::string brew = prefix + "/bin/brew";
      std::string script = "#!/bin/bash\n" + record;
      if (o == putsBrew || o == putsBrokenBrew || o == cut) {
        script += "mkdir -p \"" + prefix + "/bin\" && printf '#!/bin/sh\\nexit " +
                  (o == putsBrokenBrew ? "1" : "0") + "\\n' > \"" + brew + "\" && chmod 755 \"" +
                  brew + "\"\n";
      }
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
    serve(std::string(kTestMirrors[1].Installer), "two", c.second, t / "p1", false);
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
    if (!c.tools) {
      EXPECT_EQ(readFile(t / "git.log"), "") << r.output;
    }
    const std::string success = "Homebrew 已通过镜像安装，brew 可以正常运行：";
    const size_t at = r.output.find(success);
    const std::string told =
        at == std::string::npos ? ""
        : r.output.compare(at + success.size(), kTestMirrors[0].Installer.size(),
                           kTestMirrors[0].Installer) == 0
            ? "one"
            : "two";
    EXPECT_EQ(told, c.told) << r.output;
    if (at != std::string::npos) {
      EXPECT_EQ(r.output.find(success, at + 1), std::string::npos) << "one success line at most";
    }
  }
}

// What the window tells a user whom a mirror served: the lines to keep are
// the mirror's own, the core remote only where the mirror documents one.
// Only the mirror that needs git asks for the developer tools first.
TEST(InstallBodies, TheLinesToKeepAreTheMirrorsOwn) {
  const std::string body = homebrewInstallBody("https://install.example/install.sh",
                                               {"/opt/homebrew", "/usr/local"}, kTestMirrors);
  const size_t second = body.find("two.example/misc/brew-install.sh");
  const std::string first = body.substr(0, second), rest = body.substr(second);
  const std::string guard = "! xcode-select -p >/dev/null 2>&1; then";
  EXPECT_NE(first.find(guard), std::string::npos);
  EXPECT_EQ(rest.find("xcode-select"), std::string::npos);
  EXPECT_NE(first.find("echo '  export HOMEBREW_CORE_GIT_REMOTE=\"https://one.example/git/"
                       "homebrew/homebrew-core.git\"'\n"),
            std::string::npos);
  EXPECT_EQ(rest.find("HOMEBREW_CORE_GIT_REMOTE"), std::string::npos);
  for (const char* line :
       {"echo '  export HOMEBREW_BREW_GIT_REMOTE=\"https://two.example/brew.git\"'",
        "echo '  export HOMEBREW_API_DOMAIN=\"https://two.example/homebrew-bottles/api\"'",
        "echo '  export HOMEBREW_BOTTLE_DOMAIN=\"https://two.example/homebrew-bottles\"'"}) {
    EXPECT_NE(rest.find(line), std::string::npos) << line;
  }
}

// The step script around the Homebrew body, as Terminal runs it, passes
// shellcheck. Its notes SC2030 and SC2031 on the variables each mirror's
// subshell exports say what the subshells are for.
TEST(InstallBodies, TheHomebrewStepScriptPassesShellcheck) {
  ScopedTempDir t;
  const std::string script = t / "run.sh";
  testing::writeExecutable(
      script, stepScript(homebrewInstallBody(homebrewInstallURL, {"/opt/homebrew", "/usr/local"},
                                             homebrewInstallMirrors),
                         "/tmp/step/install.log", "/tmp/step/done"));
  ProcessResult lint = testing::runTool({"shellcheck", "--exclude=SC2030,SC2031", script});
  EXPECT_FALSE(lint.err) << lint.output;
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
