// The Homebrew and Node.js install bodies: their texts, and what they do
// when bash runs them as Terminal does, with stand-ins for the programs
// they start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "homebrew.h"
#include "support/install_world.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

using testing::golden;
using testing::HomebrewWorld;
using testing::kHomebrewLimits;
using testing::kNodeLimits;
using testing::kOfficialInstaller;
using testing::kTestMirrors;
using testing::readFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string homebrewBody(const Prefixes& prefixes, const installLimits& limits = kHomebrewLimits,
                         std::span<const homebrewMirror> mirrors = kTestMirrors) {
  return homebrewInstallBody(kOfficialInstaller, prefixes, mirrors, limits);
}

TEST(InstallBodies, MatchTheirGoldenTexts) {
  EXPECT_EQ(homebrewBody({"/opt/homebrew", "/usr/local"}), golden("homebrew_install_body.txt"));
  const std::string_view bottles[] = {"", "https://one.example/homebrew-bottles",
                                      "https://two.example/homebrew-bottles"};
  const std::string_view apis[] = {"", "https://one.example/homebrew-bottles/api",
                                   "https://two.example/homebrew-bottles/api"};
  EXPECT_EQ(nodeInstallBody("/opt/homebrew/bin/brew", bottles, apis, kNodeLimits),
            golden("node_install_body_bounded.txt"));
}

// The Node.js body's sixteen lines (node_install_body.txt) all stay, in
// their order and unchanged; the lines that bound each attempt come between
// them, and with the product's tables too.
TEST(InstallBodies, TheNodeBodyKeepsItsSixteenLines) {
  const std::string_view bottles[] = {"", "https://one.example/homebrew-bottles",
                                      "https://two.example/homebrew-bottles"};
  const std::string_view apis[] = {"", "https://one.example/homebrew-bottles/api",
                                   "https://two.example/homebrew-bottles/api"};
  const auto body = lines(nodeInstallBody("/opt/homebrew/bin/brew", bottles, apis, kNodeLimits));
  const auto sixteen = lines(golden("node_install_body.txt"));
  ASSERT_EQ(sixteen.size(), 16u);
  size_t at = 0;
  for (const auto& line : sixteen) {
    auto found = std::find(body.begin() + static_cast<long>(at), body.end(), line);
    ASSERT_NE(found, body.end()) << "missing or out of order: " << line;
    at = static_cast<size_t>(found - body.begin()) + 1;
  }
  EXPECT_EQ(body.front(), sixteen.front());
  EXPECT_EQ(body.back(), sixteen.back());

  const std::string product =
      nodeInstallBody("/b/brew", homebrewBottleDomains, homebrewAPIDomains, kNodeLimits);
  EXPECT_LT(product.find("unset HOMEBREW_BOTTLE_DOMAIN"),
            product.find("export HOMEBREW_BOTTLE_DOMAIN"));
  EXPECT_NE(product.find("export HOMEBREW_API_DOMAIN=\"" + std::string(homebrewBottleDomains[2]) +
                         "/api\"\n"),
            std::string::npos);
}

// Homebrew's body opens with the lines that say what may be asked (before
// the first password prompt), then the official installer's attempt, then
// the mirrors'.
TEST(InstallBodies, TheHomebrewBodyOpensWithItsNoticesAndTheOfficialInstaller) {
  const auto body = lines(homebrewBody({"/opt/homebrew", "/usr/local"}));
  ASSERT_GE(body.size(), 5u);
  EXPECT_EQ(body[0],
            "echo \"正在安装 Homebrew，过程中若弹出系统安装窗口（Xcode "
            "命令行工具）或要求输入开机密码，请按提示操作。\"");
  EXPECT_NE(body[1].find("开机密码可能会被要求输入两三次"), std::string::npos) << body[1];
  EXPECT_NE(body[1].find("请按任意键继续"), std::string::npos) << body[1];
  EXPECT_EQ(body[2], "/usr/bin/sudo -v");
  EXPECT_EQ(body[3], "export NONINTERACTIVE=1");
  const std::string text = homebrewBody({"/opt/homebrew", "/usr/local"});
  EXPECT_LT(text.find("curl -fsSL"), text.find(std::string(kTestMirrors[0].Installer)));
}

// The attempts stop at the first that leaves a brew that answers `brew
// config` (the official installer's included), a mirror's variables reach
// that mirror's attempt alone, a download cut midway runs nothing, and
// without the developer tools git is never run. brew is asked `config` and
// nothing else.
TEST(InstallBodies, HomebrewAttemptsStopAtTheFirstThatLeavesAWorkingBrew) {
  using W = HomebrewWorld;
  const std::string one =
      "one brew=https://one.example/git/homebrew/brew.git "
      "core=https://one.example/git/homebrew/homebrew-core.git "
      "api=https://one.example/homebrew-bottles/api bottle=https://one.example/homebrew-bottles "
      "ni=1";
  const std::string two =
      "two brew=https://two.example/brew.git core=unset "
      "api=https://two.example/homebrew-bottles/api bottle=https://two.example/homebrew-bottles "
      "ni=1";
  const std::string officialRan = "official brew=unset core=unset api=unset bottle=unset ni=1";
  struct Case {
    const char* name;
    W::Installer official, first, second;
    bool tools;             // xcode-select -p answers
    std::string attempts;   // attempts.log
    std::string asked;      // requests.log: the installers asked for, in order
    std::string brewAsked;  // brew.log
    bool brew;              // a brew is in a prefix at the end
    std::string told;       // the mirror the success line names, if any
  } cases[] = {
      {"official works", W::putsBrew, W::putsBrew, W::putsBrew, true, officialRan + "\n",
       "official\n", "config\n", true, ""},
      {"official refuses, first mirror works", W::refuses, W::putsBrew, W::putsBrew, true,
       one + "\n", "official\none\n", "config\n", true, "one"},
      {"official cut midway runs nothing, first mirror works", W::cut, W::putsBrew, W::putsBrew,
       true, one + "\n", "official\none\n", "config\n", true, "one"},
      {"official leaves no brew, first mirror fails, second works", W::runsWithoutBrew, W::refuses,
       W::putsBrew, true, officialRan + "\n" + two + "\n", "official\none\ntwo\n", "config\n", true,
       "two"},
      {"official leaves a brew that cannot run: the mirrors are tried", W::putsBrokenBrew,
       W::putsBrew, W::putsBrew, true, officialRan + "\n" + one + "\n", "official\none\n",
       "config\nconfig\n", true, "one"},
      {"no developer tools: git is never run, second mirror works", W::refuses, W::putsBrew,
       W::putsBrew, false, two + "\n", "official\ntwo\n", "config\n", true, "two"},
      {"first mirror's brew fails brew config, second works", W::refuses, W::putsBrokenBrew,
       W::putsBrew, true, one + "\n" + two + "\n", "official\none\ntwo\n", "config\nconfig\n", true,
       "two"},
      {"second mirror cut midway", W::refuses, W::refuses, W::cut, true, "", "official\none\ntwo\n",
       "", false, ""},
      {"all fail", W::refuses, W::runsWithoutBrew, W::refuses, true, one + "\n",
       "official\none\ntwo\n", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomebrewWorld w(c.tools);
    w.serveSources(c.official, c.first, c.second);
    const auto run = w.run(homebrewBody(w.prefixes()));
    EXPECT_FALSE(run.result.err) << run.result.output;
    EXPECT_EQ(readFile(w.t / "requests.log"), c.asked) << run.log;
    EXPECT_EQ(readFile(w.t / "attempts.log"), c.attempts) << run.log;
    EXPECT_EQ(readFile(w.t / "brew.log"), c.brewAsked) << run.log;
    EXPECT_EQ(w.brewInstalled(), c.brew) << run.log;
    if (!c.tools) {
      EXPECT_EQ(readFile(w.t / "git.log"), "") << run.log;
    }
    const std::string success = "Homebrew 已通过镜像安装，brew 可以正常运行：";
    const size_t at = run.log.find(success);
    const std::string told =
        at == std::string::npos ? ""
        : run.log.compare(at + success.size(), kTestMirrors[0].Installer.size(),
                          kTestMirrors[0].Installer) == 0
            ? "one"
            : "two";
    EXPECT_EQ(told, c.told) << run.log;
    if (at != std::string::npos) {
      EXPECT_EQ(run.log.find(success, at + 1), std::string::npos) << "one success line at most";
    }
  }
}

// What the window tells a user whom a mirror served: the lines to keep are
// the mirror's own, the core remote only where the mirror documents one.
// Only the mirror that needs git asks for the developer tools first.
TEST(InstallBodies, TheLinesToKeepAreTheMirrorsOwn) {
  const std::string body = homebrewBody({"/opt/homebrew", "/usr/local"});
  const size_t second = body.find("two.example/misc/brew-install.sh");
  const size_t first = body.find("one.example/git/homebrew/install.git");
  const std::string mirror1 = body.substr(first, second - first), rest = body.substr(second);
  const std::string guard = "! xcode-select -p >/dev/null 2>&1; then\n  echo";
  EXPECT_NE(body.substr(0, second).find(guard), std::string::npos);
  EXPECT_EQ(rest.find("xcode-select"), std::string::npos);
  EXPECT_NE(mirror1.find("echo '  export HOMEBREW_CORE_GIT_REMOTE=\"https://one.example/git/"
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

// The step scripts around the bodies, as Terminal runs them, pass
// shellcheck, but for its note that the attempts' functions seem never to
// run (SC2317): `bounded` runs them, as "$@".
TEST(InstallBodies, TheStepScriptsPassShellcheck) {
  testing::ScopedTempDir t;
  const std::string script = t / "run.sh";
  for (const std::string& body :
       {homebrewInstallBody(homebrewInstallURL, {"/opt/homebrew", "/usr/local"},
                            homebrewInstallMirrors),
        nodeInstallBody("/opt/homebrew/bin/brew", homebrewBottleDomains, homebrewAPIDomains)}) {
    testing::writeExecutable(script, stepScript(body, "/tmp/step/install.log", "/tmp/step/done"));
    ProcessResult lint = testing::shellcheck(script, ",SC2317");
    EXPECT_FALSE(lint.err) << lint.output;
  }
}

// A brew path that came from a hostile search path stays one literal word.
TEST(InstallBodies, BrewPathCannotRunCommands) {
  testing::ScopedTempDir t;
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
