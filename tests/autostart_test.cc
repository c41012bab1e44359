#include "autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "configwriter.h"
#include "fakes.h"
#include "platform/fs.h"
#include "support/plist_check.h"
#include "support/run_tool.h"
#include "textfill.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::golden;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeExecutable;

// A home folder and a stand-in launchctl alone on PATH (so it uses bash
// builtins only). It records its arguments and one variable of its
// environment, prints to both streams and exits with the status in
// launchctl.status (0 when absent).
class LoginAgent : public ::testing::Test {
 protected:
  ScopedTempDir tmp;
  ScopedEnv home{"HOME", tmp.path().c_str()};
  ScopedEnv path{"PATH", (tmp.path() + "/bin").c_str()};
  ScopedEnv marker{"TARNWICK_TEST_MARKER", "from-the-wizard"};
  std::string agents = tmp / "Library/LaunchAgents";
  std::string plist = tmp / "Library/LaunchAgents/top.quenberry.tarnwick.plist";

  void SetUp() override {
    ASSERT_FALSE(makeDirs(tmp / "bin", 0755));
    writeExecutable(
        tmp / "bin/launchctl",
        "#!/bin/bash\n"
        "state=\"${0%/*}/..\"\n"
        "printf '%s\\n' \"$@\" \"$TARNWICK_TEST_MARKER\" > \"$state/launchctl.args\"\n"
        "echo \"Load failed: 5: Input/output error\"\n"
        "echo \"Try running \\`launchctl bootstrap\\` as root\" >&2\n"
        "status=0\n"
        "if [ -f \"$state/launchctl.status\" ]; then status=$(<\"$state/launchctl.status\"); fi\n"
        "exit \"$status\"\n");
  }
  std::string logDir = tmp / "Library/Logs/Tarnwick";
  std::string scriptPath() { return joinPath({tarnwickHome(), "start-tarnwick.sh"}); }
  std::string expectedPlist() { return launchAgentPlist(scriptPath(), logDir + "/autostart.log"); }
};

TEST(LaunchAgentText, MatchesGoldenAndReadsAsAPropertyList) {
  const std::string text = launchAgentPlist("/Users/ada/.tarnwick/start-tarnwick.sh",
                                            "/Users/ada/Library/Logs/Tarnwick/autostart.log");
  EXPECT_EQ(text, golden("top.quenberry.tarnwick.plist.golden"));
  // The log is the user's own, never in the folder every account shares.
  EXPECT_EQ(text.find("/tmp"), std::string::npos);
  testing::expectValidPlist(text);
  testing::expectValidPlist(launchAgentPlist("/Users/R&D <x>/it's/.tarnwick/start-tarnwick.sh",
                                             "/Users/R&D <x>/Library/Logs/Tarnwick/autostart.log"));
}

TEST_F(LoginAgent, WritesThePlistAndLoadsItWithTheWizardsEnvironment) {
  ASSERT_FALSE(enableAutoStart());
  EXPECT_EQ(readFile(plist), expectedPlist());
  EXPECT_EQ(fileMode(plist), 0644u);
  EXPECT_EQ(fileMode(tmp / "Library"), 0755u);
  EXPECT_EQ(fileMode(agents), 0755u);
  // launchd opens the log itself but makes no folder for it.
  EXPECT_EQ(fileMode(tmp / "Library/Logs"), 0755u);
  EXPECT_EQ(fileMode(logDir), 0700u);
  EXPECT_EQ(readFile(tmp / "launchctl.args"), "load\n" + plist + "\nfrom-the-wizard\n");
}

TEST_F(LoginAgent, RerunRewritesKeepingBits) {
  ASSERT_FALSE(makeDirs(agents, 0755));
  ASSERT_FALSE(writeFile(plist, std::string(9000, 'x'), 0600));
  ASSERT_FALSE(enableAutoStart());
  EXPECT_EQ(readFile(plist), expectedPlist());
  EXPECT_EQ(fileMode(plist), 0600u);
}

TEST_F(LoginAgent, LaunchctlFailureCarriesItsStatusAndOutputUnchanged) {
  writeExecutable(tmp / "launchctl.status", "5\n");
  Error err = enableAutoStart();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "launchctl load 失败: exit status 5\n"
            "Load failed: 5: Input/output error\n"
            "Try running `launchctl bootstrap` as root\n");
  EXPECT_EQ(err.cause().text(), "exit status 5");
  EXPECT_EQ(readFile(plist), expectedPlist());  // stays behind
}

TEST_F(LoginAgent, LaunchctlNotOnPathIsAStartError) {
  ScopedEnv empty("PATH", (tmp.path() + "/nothing-here").c_str());
  Error err = enableAutoStart();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "launchctl load 失败: exec: \"launchctl\": executable file not found in $PATH\n");
  EXPECT_TRUE(fileExists(plist));
}

TEST_F(LoginAgent, WithoutHomeNothingIsWritten) {
  ScopedEnv noHome("HOME", nullptr);
  Error err;
  {
    testing::ScopedChdir here(tmp.path());
    err = enableAutoStart();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), userHomeDir().err.text());
  EXPECT_FALSE(dirExists(tmp / "Library"));
  EXPECT_FALSE(fileExists(tmp / "launchctl.args"));
}

TEST_F(LoginAgent, FolderAndFileFailuresNameTheirStep) {
  {
    writeExecutable(tmp / "Library", "a file");
    Error err = enableAutoStart();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "创建 LaunchAgents 目录失败: mkdir " + tmp / "Library" + ": not a directory");
    ::unlink((tmp / "Library").c_str());
  }
  {
    ASSERT_FALSE(makeDirs(plist, 0755));
    Error err = enableAutoStart();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "写入 LaunchAgent 失败: rename " + plist + ": is a directory");
  }
  EXPECT_FALSE(fileExists(tmp / "launchctl.args"));
}

// ~/Library/LaunchAgents is reached without following a link, and one of
// another account's is not written into: the step's own message names it,
// and launchctl is not run.
TEST_F(LoginAgent, LinkedOrOtherAccountsAgentFolderIsRefused) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a link" : "another account's");
    ASSERT_FALSE(makeDirs(tmp / "Library", 0755));
    ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0777));
    if (linked) {
      ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), agents.c_str()), 0);
    } else {
      ASSERT_FALSE(makeDirs(agents, 0777));
      if (!testing::giveToAnotherAccount(agents)) {
        continue;
      }
    }
    Error err = enableAutoStart();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "创建 LaunchAgents 目录失败: " + (linked ? testing::linkOnTheWayError(agents)
                                                               : testing::othersFolderError(agents)));
    EXPECT_TRUE(testing::listDir(tmp / "elsewhere").empty());
    EXPECT_FALSE(fileExists(plist));
    EXPECT_FALSE(fileExists(tmp / "launchctl.args"));
    std::filesystem::remove_all(tmp / "Library");
  }
}

// launchd opens StandardOutPath for appending, creating it, and follows a
// link there (launchd-842's src/core.c, job_setup_fd: open(path,
// O_WRONLY|O_APPEND|O_CREAT|O_NOCTTY, DEFFILEMODE)); a plist cannot ask for
// less. So whatever another account left at autostart.log while the folder
// was open to it goes before the agent is loaded, and the folder is closed
// so that nothing comes back; the user's own log stays.
TEST_F(LoginAgent, PlantedAutostartLogGoesBeforeTheAgentIsLoaded) {
  const std::string precious = tmp / "zshrc";
  enum Kind { ownLog, linkToFile, fifo, othersLog, hardLink, othersFolder };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"own log", ownLog},
      {"link to a file", linkToFile},
      {"fifo", fifo},
      {"another account's", othersLog},
      {"hard link to a file", hardLink},
      // launchd cannot open a folder as the agent's output.
      {"another account's folder", othersFolder},
  };
  const std::string log = logDir + "/autostart.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(precious, "export PATH=...\n", 0644));
    ASSERT_FALSE(makeDirs(logDir, 0777));
    ASSERT_EQ(::chmod(logDir.c_str(), 0777), 0);
    switch (c.kind) {
      case ownLog:
      case othersLog:
        ASSERT_FALSE(writeFile(log, "earlier runs\n", 0644));
        break;
      case linkToFile:
        ASSERT_EQ(::symlink(precious.c_str(), log.c_str()), 0);
        break;
      case fifo:
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
        break;
      case hardLink:
        ASSERT_EQ(::link(precious.c_str(), log.c_str()), 0);
        break;
      case othersFolder:
        ASSERT_FALSE(makeDirs(log + "/inside", 0777));
        break;
    }
    if (c.kind == othersFolder) testing::giveToAnotherAccount(log + "/inside");
    if ((c.kind == othersLog || c.kind == othersFolder) && !testing::giveToAnotherAccount(log)) {
      std::filesystem::remove_all(logDir);
      continue;
    }
    ASSERT_FALSE(enableAutoStart());
    EXPECT_EQ(fileMode(logDir), 0700u);
    struct stat st {};
    if (c.kind == ownLog) {
      EXPECT_EQ(readFile(log), "earlier runs\n");
    } else {
      EXPECT_NE(::lstat(log.c_str(), &st), 0) << "still there";
    }
    EXPECT_EQ(readFile(precious), "export PATH=...\n");
    std::filesystem::remove_all(logDir);
  }
}

// launchd opens the agent's log by name each time it starts the agent. A
// home opened to all (chmod -R) left ~/Library and ~/Library/Logs open too:
// after the wizard, another account could put its own Tarnwick folder there
// with autostart.log linked to the user's ~/.zshrc, and launchd appended
// the script's output to it. The wizard closes the way to the log: that
// account (a child of the test) can no longer rename anything on it.
TEST_F(LoginAgent, NoOtherAccountCanChangeTheWayToTheLogAfterwards) {
  if (!testing::runsAsRoot()) GTEST_SKIP() << "only root can act as another account";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the home folder, open to be passed through
  ASSERT_FALSE(makeDirs(logDir, 0777));
  for (const std::string& dir : {tmp / "Library", tmp / "Library/Logs", logDir}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  const std::string zshrc = tmp / ".zshrc";
  ASSERT_FALSE(writeFile(zshrc, "export PATH=...\n", 0644));
  ASSERT_FALSE(enableAutoStart());
  EXPECT_NE(readFile(plist).find("<string>" + logDir + "/autostart.log</string>"),
            std::string::npos);
  for (const std::string& dir : {tmp / "Library", tmp / "Library/Logs", logDir}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(testing::asAnotherAccount([&] {
      return ::rename(dir.c_str(), (dir + ".aside").c_str()) == 0 ||
             ::mkdir((dir + "/theirs").c_str(), 0777) == 0;
    }));
  }
  EXPECT_EQ(testing::listDir(tmp / "Library/Logs"), std::vector<std::string>{"Tarnwick"});
  EXPECT_EQ(readFile(zshrc), "export PATH=...\n");
}

// Where the log cannot be kept safely (makeLogDir fails: a file at
// ~/Library/Logs, a log folder of another account's that its owner made
// immutable, which the user can neither clear nor move), the agent is still
// registered, its output going to /dev/null: launchd opens the log by name
// and would follow whatever another account left on the way. (The driver
// tells the user.) On a Mac the other account sets the flag itself
// (chflags uchg); here root sets it, for the test.
TEST_F(LoginAgent, WithoutASafeLogTheAgentLogsNowhere) {
  const struct {
    const char* name;
    std::function<bool()> block;  // false: the case cannot be set up here
  } cases[] = {
      {"a file at ~/Library/Logs",
       [&] {
         writeExecutable(tmp / "Library/Logs", "a file");
         return true;
       }},
      {"another account's immutable log folder",
       [&] {
         if (!testing::runsAsRoot()) return false;
         EXPECT_FALSE(makeDirs(logDir + "/gateway.log", 0755));
         return testing::giveToAnotherAccount(logDir);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "Library");
    ASSERT_FALSE(makeDirs(tmp / "Library", 0755));
    if (!c.block()) continue;
    std::unique_ptr<testing::ScopedImmutable> stuck;
    if (dirExists(logDir)) {
      stuck = std::make_unique<testing::ScopedImmutable>(logDir);
      if (!stuck->ok()) continue;
    }
    Error refused = makeLogDir();
    EXPECT_TRUE(refused);
    ASSERT_FALSE(enableAutoStart());
    EXPECT_EQ(readFile(plist), launchAgentPlist(scriptPath(), "/dev/null"));
    EXPECT_EQ(readFile(tmp / "launchctl.args"), "load\n" + plist + "\nfrom-the-wizard\n");
    ::unlink((tmp / "launchctl.args").c_str());
  }
}


// A home folder the plist cannot name is refused before anything is
// written, with the path quoted so that the user can see what is in it.
void expectHomeRefused(const std::string& home) {
  SCOPED_TRACE(quote(home));
  ASSERT_FALSE(makeDirs(home, 0755));
  ScopedEnv odd("HOME", home.c_str());
  Error err = enableAutoStart();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "写入 LaunchAgent 失败: 主目录路径含有控制字符或无效的 UTF-8 编码: " + quote(home));
  EXPECT_TRUE(testing::listDir(home).empty());
}

// A byte that is not UTF-8. APFS refuses such a name ("Illegal byte
// sequence"), so on a Mac no home folder can carry one: where the file
// system refuses it there is nothing to check.
TEST_F(LoginAgent, HomeFolderNotUTF8IsRefused) {
  const std::string home = tmp / "caf\xe9";
  if (::mkdir(home.c_str(), 0755) != 0 && errno == EILSEQ) {
    GTEST_SKIP() << "this file system refuses the name " << quote(home) << " (EILSEQ)";
  }
  expectHomeRefused(home);
  EXPECT_FALSE(fileExists(tmp / "launchctl.args"));
}

// A control character, or a noncharacter, cannot stand in the plist.
TEST_F(LoginAgent, HomeFolderThePlistCannotHoldIsRefused) {
  for (const char* name : {"a\tb", "a\nb", "a\rb", "a\x01", "a\x7f", "a\xef\xbf\xbe"}) {
    expectHomeRefused(tmp / name);
  }
  EXPECT_FALSE(fileExists(tmp / "launchctl.args"));
  // Unusual but whole characters are written, and read back as written.
  const std::string home = tmp / "Zoë 李 <R&D> 'q' \"x\" \u2028 😀";
  ScopedEnv odd("HOME", home.c_str());
  ASSERT_FALSE(enableAutoStart());
  const std::string text = readFile(home + "/Library/LaunchAgents/top.quenberry.tarnwick.plist");
  ScopedEnv tools("PATH", "/usr/bin:/bin");
  testing::expectValidPlist(text);
  EXPECT_NE(
      text.find("<string>" + xmlEscape(home) + "/Library/Logs/Tarnwick/autostart.log</string>"),
      std::string::npos);
}

// launchd hands the third argument to `bash -lc` as command text; a home
// folder with a space or a quote must still name the one script.
TEST_F(LoginAgent, ProgramArgumentsRunTheScriptFromAnOddHomeFolder) {
  const std::string oddHome = tmp / "Ada Lovelace's <home> & $HOME";
  ScopedEnv odd("HOME", oddHome.c_str());
  ASSERT_FALSE(makeDirs(tarnwickHome(), 0755));
  writeExecutable(scriptPath(), "#!/bin/bash\necho ran > \"${0%/*}/ran\"\n");
  ASSERT_FALSE(enableAutoStart());

  // The third <string> of the array, XML entities undone.
  std::string text = readFile(oddHome + "/Library/LaunchAgents/top.quenberry.tarnwick.plist");
  const std::string lc = "<string>-lc</string>\n\t\t<string>";
  const size_t from = text.find(lc) + lc.size();
  std::string command = text.substr(from, text.find("</string>", from) - from);
  for (auto [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at; (at = command.find(entity)) != std::string::npos;)
      command.replace(at, std::string(entity).size(), ch);
  }
  ScopedEnv shellPath("PATH", "/usr/bin:/bin");
  ProcessResult r = testing::runTool({"bash", "-lc", command});
  EXPECT_FALSE(r.err) << r.output;
  EXPECT_EQ(readFile(tarnwickHome() + "/ran"), "ran\n");
}

}  // namespace
}  // namespace tarnwick
