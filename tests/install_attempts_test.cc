// What bounds each attempt of the install bodies, run by bash as Terminal
// runs them: the limits every attempt's environment carries, the budget
// after which an attempt's whole process group ends, the terminal the
// attempt keeps, and real git and curl held to the limits.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "homebrew.h"
#include "support/install_world.h"
#include "support/raw_server.h"
#include "support/run_tool.h"
#include "support/terminal_pty.h"

namespace tarnwick {
namespace {

using testing::HomebrewWorld;
using testing::kHomebrewLimits;
using testing::kOfficialInstaller;
using testing::kTestMirrors;
using testing::readFile;

// Budgets of seconds, for attempts that stall on purpose.
constexpr installLimits kShort{.ConnectSeconds = 20,
                               .LowSpeedBytes = 1000,
                               .LowSpeedSeconds = 2,
                               .ScriptSeconds = 60,
                               .ScriptBytes = 1 << 20,
                               .AttemptSeconds = 2,
                               .ToolsAttemptSeconds = 3,
                               .StepSeconds = 30,
                               .GraceSeconds = 1};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The processes of `pidsFile` (one pid a line) that still run: a zombie
// has ended.
std::vector<std::string> stillRunning(const std::string& pidsFile) {
  std::vector<std::string> running;
  std::istringstream in(readFile(pidsFile));
  for (std::string pid; std::getline(in, pid);) {
    ProcessResult ps = testing::runTool({"ps", "-o", "stat=", "-p", pid}, {}, Capture::stdoutOnly);
    if (!ps.output.empty() && ps.output.find('Z') == std::string::npos) running.push_back(pid);
  }
  return running;
}

// A profile that exports what earlier mirrors' help pages and habits left:
// none of it may reach an attempt but the proxy.
const std::vector<std::string> kProfile = {
    "HOMEBREW_NO_INSTALL_FROM_API=1",
    "HOMEBREW_CORE_GIT_REMOTE=https://old.example/homebrew-core.git",
    "HOMEBREW_BOTTLE_DOMAIN=https://old.example/bottles",
    "HOMEBREW_GITHUB_API_TOKEN=ghp_not_for_mirrors",
    "HOMEBREW_CURLRC=1",
    "INTERACTIVE=1",
    "ALL_PROXY=socks5://127.0.0.1:7890",
};

// Runs the Homebrew body (with `broken` replaced, when given) where every
// installer records its environment and leaves no brew, so that all three
// attempts run, under kProfile; gives what is wrong with each attempt's
// environment.
std::vector<std::string> limitProblems(const std::pair<std::string, std::string>& broken = {}) {
  HomebrewWorld w;
  using W = HomebrewWorld;
  w.serveSources(W::runsWithoutBrew, W::runsWithoutBrew, W::runsWithoutBrew);
  std::string body =
      homebrewInstallBody(kOfficialInstaller, w.prefixes(), kTestMirrors, kHomebrewLimits);
  if (!broken.first.empty()) {
    const size_t at = body.find(broken.first);
    if (at == std::string::npos) return {"not in the body: " + broken.first};
    body.replace(at, broken.first.size(), broken.second);
  }
  const auto run = w.run(body, kProfile);
  std::vector<std::string> problems;
  const std::map<std::string, std::vector<std::string>> own = {
      {"official", {"HOMEBREW_CURLRC"}},
      {"one",
       {"HOMEBREW_API_DOMAIN", "HOMEBREW_BOTTLE_DOMAIN", "HOMEBREW_BREW_GIT_REMOTE",
        "HOMEBREW_CORE_GIT_REMOTE", "HOMEBREW_CURLRC"}},
      {"two",
       {"HOMEBREW_API_DOMAIN", "HOMEBREW_BOTTLE_DOMAIN", "HOMEBREW_BREW_GIT_REMOTE",
        "HOMEBREW_CURLRC"}},
  };
  for (const auto& [name, homebrew] : own) {
    std::map<std::string, std::string> env;
    std::istringstream in(readFile(w.t / ("env-" + name)));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (env.empty()) {
      problems.push_back(name + ": did not run");
      continue;
    }
    auto expect = [&](const std::string& var, const std::string& want) {
      auto it = env.find(var);
      const std::string got = it == env.end() ? "(unset)" : it->second;
      if (got != want) problems.push_back(name + ": " + var + "=" + got + ", not " + want);
    };
    expect("GIT_TERMINAL_PROMPT", "0");
    expect("GIT_HTTP_LOW_SPEED_LIMIT", "1000");
    expect("GIT_HTTP_LOW_SPEED_TIME", "30");
    expect("GIT_CONFIG_COUNT", "3");
    expect("GIT_CONFIG_KEY_0", "protocol.allow");
    expect("GIT_CONFIG_VALUE_0", "never");
    expect("GIT_CONFIG_KEY_1", "protocol.https.allow");
    expect("GIT_CONFIG_VALUE_1", "always");
    expect("GIT_CONFIG_KEY_2", "credential.helper");
    expect("GIT_CONFIG_VALUE_2", "");
    expect("HOMEBREW_CURLRC", run.dir + "/curlrc");
    expect("ALL_PROXY", "socks5://127.0.0.1:7890");
    expect("INTERACTIVE", "(unset)");
    std::vector<std::string> seen;
    for (const auto& [var, value] : env)
      if (var.rfind("HOMEBREW_", 0) == 0) seen.push_back(var);
    if (seen != homebrew) {
      std::string list;
      for (const auto& s : seen) list += " " + s;
      problems.push_back(name + ": Homebrew variables" + list);
    }
  }
  const std::string curlrc = run.dir + "/curlrc";
  if (readFile(curlrc) != "connect-timeout = 20\nspeed-limit = 1000\nspeed-time = 30\n")
    problems.push_back("curlrc holds: " + readFile(curlrc));
  if (testing::fileMode(curlrc) != 0600)
    problems.push_back("curlrc mode " + std::to_string(testing::fileMode(curlrc)));
  return problems;
}

// Every attempt's environment carries the limits: git's low-speed window,
// no prompt, no credential helper and the address's scheme alone, for the
// git the installer runs; a HOMEBREW_CURLRC that names the step folder's
// owner-only file of curl limits, for the downloads brew makes itself;
// none of the profile's Homebrew variables or INTERACTIVE. Each broken copy
// of the body fails the check.
TEST(InstallAttempts, EveryAttemptCarriesTheLimits) {
  EXPECT_EQ(limitProblems(), std::vector<std::string>{});
  const std::pair<std::string, std::string> broken[] = {
      {"  export HOMEBREW_CURLRC=\"$curlrc\"\n", ""},
      {" \"speed-time = 30\"", ""},
      {"umask 077", "umask 022"},
      {" GIT_HTTP_LOW_SPEED_TIME=30", ""},
      {"GIT_TERMINAL_PROMPT=0 ", ""},
      {"GIT_CONFIG_VALUE_0=never", "GIT_CONFIG_VALUE_0=always"},
      {"  unset \"${!HOMEBREW_@}\"\n", ""},
      {"unset INTERACTIVE\n", ""},
  };
  for (const auto& b : broken) {
    const auto problems = limitProblems(b);
    EXPECT_FALSE(problems.empty()) << "broken copy passed: " << b.first;
    for (const auto& p : problems) EXPECT_EQ(p.find("not in the body"), std::string::npos) << p;
  }
}

// An attempt that does not end by itself ends with its budget, with its
// whole process group, and says so in the window; the next source runs. An
// attempt that starts without the developer tools (whose install the
// installer starts first) has the longer budget. No attempt runs past the
// step's own limit.
TEST(InstallAttempts, AnAttemptEndsWithItsBudgetAndLeavesNothingRunning) {
  using W = HomebrewWorld;
  struct Case {
    const char* what;
    bool tools;
    W::Installer official, first, second;
    int attemptSeconds, stepSeconds;
    std::vector<std::string> budgetsSpent;  // what the attempts that ended were told
    bool stepEnds;                          // the window says that the step's own limit has come
    bool installs;
    double atMost;  // seconds for the whole body
    // clang-format off
  } cases[] = {
      {"official and first mirror hang, the second installs", true,
       W::hangs, W::hangs, W::putsBrew, 2, 30, {"2", "2"}, false, true, 12},
      {"without the tools the official attempt has longer", false,
       W::hangs, W::putsBrew, W::putsBrew, 2, 30, {"3"}, false, true, 9},
      {"an installer that leaves a process behind when it ends", true,
       W::leavesAProcess, W::putsBrew, W::putsBrew, 2, 30, {}, false, true, 8},
      // 3 s for the official attempt, the 1 s left for the first mirror's,
      // none for the second's.
      {"every attempt hangs: none past the step's limit", true,
       W::hangs, W::hangs, W::hangs, 3, 4, {"3"}, true, false, 4 + 1 + 2},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HomebrewWorld w(c.tools);
    w.serveSources(c.official, c.first, c.second);
    installLimits limits = kShort;
    limits.AttemptSeconds = c.attemptSeconds;
    limits.StepSeconds = c.stepSeconds;
    const auto run =
        w.run(homebrewInstallBody(kOfficialInstaller, w.prefixes(), kTestMirrors, limits));
    for (const auto& s : c.budgetsSpent) {
      EXPECT_NE(run.log.find("这次尝试已用完 " + s + " 秒的时限，正在结束它"), std::string::npos)
          << run.log;
    }
    EXPECT_GE(count(run.log, "这次尝试已用完"), c.budgetsSpent.size()) << run.log;
    EXPECT_EQ(run.log.find("本步骤的时限已到，不再尝试其他来源。") != std::string::npos, c.stepEnds)
        << run.log;
    EXPECT_EQ(w.brewInstalled(), c.installs) << run.log;
    EXPECT_LE(run.seconds, c.atMost) << run.log;
    EXPECT_EQ(stillRunning(w.t / "pids"), std::vector<std::string>{}) << readFile(w.t / "pids");
  }
}

// Homebrew's installer reads a key from its standard input after Apple's
// tools installer (install.sh, getc: stty raw, read -n 1), and sudo reads
// the password from the terminal: an attempt in a process group of its own
// still reads both. An attempt ended while it held the terminal raw leaves
// it as it was for the next one.
TEST(InstallAttempts, AnAttemptKeepsTheKeyboard) {
  const std::string getc =
      "saved=\"$(/bin/stty -g)\"\n"
      "/bin/stty raw -echo\n"
      "printf 'press a key: '\n"
      "IFS='' read -r -n 1 -d '' key\n"
      "/bin/stty \"$saved\"\n"
      "echo \"got [$key]\"\n";
  {
    HomebrewWorld w;
    w.serve(kOfficialInstaller, "official", HomebrewWorld::putsBrew, false,
            getc + "printf 'Password:' >/dev/tty\nIFS= read -r pw </dev/tty\necho \"pw [$pw]\"\n");
    const std::string script = testing::writeStepScript(
        w.t / "step", homebrewInstallBody(kOfficialInstaller, w.prefixes(), {}, kShort));
    const auto run =
        testing::runOnTerminal(script, w.env(), {{"press a key: ", "k"}, {"Password:", "secret\n"}},
                               std::chrono::seconds(60));
    const std::string log = readFile(w.t / "step/install.log");
    EXPECT_NE(log.find("got [k]"), std::string::npos) << run.output;
    EXPECT_NE(log.find("pw [secret]"), std::string::npos) << run.output;
    EXPECT_TRUE(w.brewInstalled()) << run.output;
    EXPECT_EQ(readFile(w.t / "step/done"), "0\n") << run.output;
  }
  {
    HomebrewWorld w;
    w.serve(kOfficialInstaller, "official", HomebrewWorld::hangs, false, "/bin/stty raw -echo\n");
    w.serve(std::string(kTestMirrors[1].Installer), "two", HomebrewWorld::putsBrew, false,
            "/bin/stty -a | grep -o -- '-\\{0,1\\}icanon' | sed 's/^/mode /'\n" + getc);
    const homebrewMirror second[] = {kTestMirrors[1]};
    const std::string script = testing::writeStepScript(
        w.t / "step", homebrewInstallBody(kOfficialInstaller, w.prefixes(), second, kShort));
    const auto run =
        testing::runOnTerminal(script, w.env(), {{"press a key: ", "j"}}, std::chrono::seconds(60));
    const std::string log = readFile(w.t / "step/install.log");
    EXPECT_NE(log.find("这次尝试已用完 2 秒的时限"), std::string::npos) << run.output;
    EXPECT_NE(log.find("mode icanon\n"), std::string::npos) << run.output;
    EXPECT_NE(log.find("got [j]"), std::string::npos) << run.output;
    EXPECT_TRUE(w.brewInstalled()) << run.output;
    EXPECT_EQ(stillRunning(w.t / "pids"), std::vector<std::string>{});
  }
}

// Real git and curl, as Homebrew's installer and vendor-install.sh start
// them (vendor-install.sh, fetch: -q, and --config "$HOMEBREW_CURLRC" when
// it is an absolute path), against a host that accepts and never answers:
// each gives up after the low-speed window, long before the attempt's
// budget.
TEST(InstallAttempts, TheLimitsReachRealGitAndCurl) {
  testing::SilentListener silent;
  const std::string official = "http://install.example/install.sh";
  HomebrewWorld w;
  w.serve(
      official, "official", HomebrewWorld::putsBrew, false,
      "/usr/bin/git ls-remote " + silent.url("/brew.git") + "; echo \"git ended $?\"\n" +
          "args=(-q)\n"
          "if [[ \"${HOMEBREW_CURLRC-}\" == /* ]]; then args+=(--config \"$HOMEBREW_CURLRC\"); fi\n"
          "/usr/bin/curl \"${args[@]}\" -fsS -o /dev/null " +
          silent.url("/portable-ruby.tar.gz") + "; echo \"curl ended $?\"\n");
  installLimits limits = kShort;
  limits.AttemptSeconds = 60;
  const auto run = w.run(homebrewInstallBody(official, w.prefixes(), {}, limits));
  EXPECT_NE(run.log.find("git ended 128"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("curl ended 28"), std::string::npos) << run.log;
  EXPECT_LT(run.seconds, 20) << run.log;
  EXPECT_TRUE(w.brewInstalled()) << run.log;
}

// Accepts connections and closes them at once, counting them: whether a
// client came at all.
class ConnectionCounter {
 public:
  ConnectionCounter() : fd_(testing::listenLoopback(&port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
        if (conn) ++count_;
      }
    });
  }
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int port_ = 0;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A mirror whose clone address answers with a redirect to another scheme
// (here from http to https; https to http in the product): real git, held
// to the address's scheme, never connects there, and the next mirror runs.
TEST(InstallAttempts, GitStaysOnTheMirrorsScheme) {
  ConnectionCounter elsewhere;
  testing::RawServer mirror(
      {"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string(elsewhere.port()) +
       "/git/homebrew/install.git/info/refs?service=git-upload-pack\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"});
  const std::string clone = mirror.url("/git/homebrew/install.git"),
                    git = mirror.url("/git/homebrew"), bottles = mirror.url("/bottles"),
                    api = mirror.url("/bottles/api");
  const homebrewMirror mirrors[] = {{clone, git, "", bottles, api}, kTestMirrors[1]};
  HomebrewWorld w;
  ASSERT_EQ(::unlink((w.t / "bin/git").c_str()), 0);  // git itself, not the stand-in
  w.serve(std::string(kTestMirrors[1].Installer), "two", HomebrewWorld::putsBrew, false);
  const auto run = w.run(homebrewInstallBody(kOfficialInstaller, w.prefixes(), mirrors, kShort));
  EXPECT_FALSE(mirror.requests().empty()) << run.log;
  EXPECT_EQ(elsewhere.count(), 0) << run.log;
  EXPECT_NE(run.log.find("Protocol \"https\""), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Homebrew 已通过镜像安装，brew 可以正常运行：" +
                         std::string(kTestMirrors[1].Installer)),
            std::string::npos)
      << run.log;
}

// The Node.js body: brew's downloads read the limits in every attempt; a
// mirror's attempt does not update brew from its origin first; an attempt
// whose brew stalls (an auto-update that GitHub holds) ends with its budget
// and the next source installs.
TEST(InstallAttempts, NodeAttemptsAreBoundedAndMirrorsSkipTheUpdate) {
  struct Case {
    const char* what;
    bool officialStalls;
    std::string works;  // the source whose install succeeds
    std::string ends;   // the log's last line
    size_t spent;       // attempts told their budget was spent
  } cases[] = {
      {"the official auto-update stalls, the first mirror installs", true, "one",
       "Node.js 安装成功", 1},
      {"every source fails at once", false, "none", "所有源均安装失败", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedTempDir t;
    testing::makeDir(t / "p1");
    testing::makeDir(t / "p1/bin");
    // brew.sh updates brew (git fetch from its origin) before `install`
    // unless HOMEBREW_NO_AUTO_UPDATE is set: this one never gets an answer.
    const std::string brew = t / "p1/bin/brew";
    testing::writeExecutable(
        brew,
        "#!/bin/bash\n"
        "echo \"$* bottle=${HOMEBREW_BOTTLE_DOMAIN-unset} "
        "noautoupdate=${HOMEBREW_NO_AUTO_UPDATE-unset} curlrc=$(tr '\\n' , < "
        "\"$HOMEBREW_CURLRC\")\" "
        ">> \"$T/brew.log\"\n"
        "if [ -z \"$HOMEBREW_NO_AUTO_UPDATE\" ] && [ -e \"$T/stalls\" ]; then\n"
        "  echo $$ >> \"$T/pids\"; sleep 1000\nfi\n"
        "[ \"${HOMEBREW_BOTTLE_DOMAIN:-official}\" = \"$(cat \"$T/works\")\" ]\n");
    ASSERT_FALSE(writeFile(t / "works",
                           c.works == "one" ? "https://one.example/bottles\n" : "none\n", 0644));
    if (c.officialStalls) {
      ASSERT_FALSE(writeFile(t / "stalls", "", 0644));
    }
    const std::string_view bottles[] = {"", "https://one.example/bottles",
                                        "https://two.example/bottles"};
    const std::string_view apis[] = {"", "https://one.example/bottles/api",
                                     "https://two.example/bottles/api"};
    const auto run =
        testing::runStepScript(t / "step", nodeInstallBody(brew, bottles, apis, kShort),
                               {"T=" + t.path(), "PATH=/usr/bin:/bin"});
    const std::string limits = "curlrc=connect-timeout = 20,speed-limit = 1000,speed-time = 2,";
    std::string want = "install node bottle=unset noautoupdate=unset " + limits + "\n" +
                       "install node bottle=https://one.example/bottles noautoupdate=1 " + limits +
                       "\n";
    if (c.works != "one")
      want += "install node bottle=https://two.example/bottles noautoupdate=1 " + limits + "\n";
    EXPECT_EQ(readFile(t / "brew.log"), want) << run.log;
    EXPECT_EQ(count(run.log, "这次尝试已用完 2 秒的时限"), c.spent) << run.log;
    EXPECT_NE(run.log.rfind(c.ends + "\n"), std::string::npos) << run.log;
    EXPECT_LT(run.seconds, 10) << run.log;
    EXPECT_EQ(stillRunning(t / "pids"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarnwick
