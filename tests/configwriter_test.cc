#include "configwriter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config.h"
#include "fakes.h"
#include "platform/fs.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::golden;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;

class ConfigWriter : public ::testing::Test {
 protected:
  ScopedTempDir tmp;
  ScopedEnv home{"HOME", tmp.path().c_str()};
  std::string dir = tmp / ".tarnwick";
  std::string file = tmp / ".tarnwick/tarnwick.json";
};

TEST(TarnwickHome, JoinsHomeCleanly) {
  const struct {
    const char* home;
    std::string want;
  } cases[] = {
      {"/Users/ada", "/Users/ada/.tarnwick"},
      {"/Users/ada/", "/Users/ada/.tarnwick"},
      {"/Users//ada//", "/Users/ada/.tarnwick"},
      {"/", "/.tarnwick"},
      {"", ".tarnwick"},
      {nullptr, ".tarnwick"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tarnwickHome(), c.want) << (c.home ? c.home : "(unset)");
  }
}

TEST_F(ConfigWriter, WritesTheDocumentedLayoutOwnerOnly) {
  ASSERT_FALSE(writeConfig("BASE", "KEY", "MODEL", false));
  EXPECT_EQ(readFile(file), golden("tarnwick.json.golden"));
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(fileMode(dir), 0755u);

  ASSERT_FALSE(writeConfig("BASE", "KEY", "MODEL", true));
  EXPECT_EQ(readFile(file), golden("tarnwick-strict.json.golden"));
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

TEST_F(ConfigWriter, FillInsAreEscapedAndTheBaseIsUsedAsGiven) {
  const struct {
    std::string base, key, model;
    std::vector<std::string> lines;
  } cases[] = {
      {"https://api.example/", "k", "m", {R"("baseUrl": "https://api.example//v1",)"}},
      {"https://api.example/v1", "k", "m", {R"("baseUrl": "https://api.example/v1/v1",)"}},
      {"", "", "", {R"("baseUrl": "/v1",)", R"("apiKey": "",)", R"("primary": "openai/")"}},
      {"b", "sk-a&b<c>d\"e\\", "m", {R"("apiKey": "sk-a\u0026b\u003cc\u003ed\"e\\",)"}},
      {"b",
       "k",
       "通义千问-max\n",
       {R"("id": "通义千问-max\n",)", R"("name": "通义千问-max\n",)",
        R"("primary": "openai/通义千问-max\n")"}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(writeConfig(c.base, c.key, c.model, false));
    const std::string text = readFile(file);
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

TEST_F(ConfigWriter, HostileValuesParseBackAsWritten) {
  const std::string key = std::string("k\"\\\b\f\n\r\t\x01<>&\u2028\u2029") + "\xff";
  const std::string model = "模型/😀\x7f";
  ASSERT_FALSE(writeConfig("https://h.example/a\"b", key, model, true));
  auto doc = nlohmann::json::parse(readFile(file));
  const auto& openai = doc["models"]["providers"]["openai"];
  EXPECT_EQ(openai["baseUrl"], "https://h.example/a\"b/v1");
  EXPECT_EQ(openai["apiKey"], key.substr(0, key.size() - 1) + "\uFFFD");
  EXPECT_EQ(openai["models"][0]["id"], model);
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "openai/" + model);
  EXPECT_EQ(doc["agents"]["defaults"]["sandbox"]["mode"], "all");
}

TEST_F(ConfigWriter, ReplacesAnExistingFileWholeAndNarrowsItsMode) {
  ASSERT_FALSE(makeDirs(dir, 0755));
  // Another program's members (a gateway token) and a wider mode.
  ASSERT_FALSE(writeFile(
      file, R"({"gateway":{"auth":{"token":"secret"}},"extra":[1,2,3,4,5,6,7,8,9]})", 0644));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(writeConfig("BASE", "KEY", "MODEL", false));
  EXPECT_EQ(readFile(file), golden("tarnwick.json.golden"));
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

TEST_F(ConfigWriter, WithoutHomeWritesRelativeToTheCurrentFolder) {
  ScopedEnv noHome("HOME", nullptr);
  testing::ScopedChdir here(tmp.path());
  ASSERT_FALSE(writeConfig("BASE", "KEY", "MODEL", false));
  EXPECT_EQ(readFile(file), golden("tarnwick.json.golden"));
}

TEST_F(ConfigWriter, FolderThatCannotBeMadeIsReported) {
  testing::writeExecutable(dir, "not a folder");
  Error err = writeConfig("BASE", "KEY", "MODEL", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "创建 " + dir + " 失败: mkdir " + dir + ": not a directory");
  EXPECT_EQ(err.cause().text(), "mkdir " + dir + ": not a directory");
}

TEST_F(ConfigWriter, WriteErrorComesBackUnwrappedAndLeavesNoTemporaryFile) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);  // a folder where the file goes
  Error err = writeConfig("BASE", "KEY", "MODEL", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "rename " + file + ": is a directory");
  EXPECT_FALSE(err.cause());
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

// A disk that fills up in the middle of the write, simulated with a file
// size limit (which holds for root too).
TEST_F(ConfigWriter, WriteCutShortKeepsTheOldFile) {
  ASSERT_FALSE(writeConfig("OLD", "OLDKEY", "OLDMODEL", false));
  const std::string before = readFile(file);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeConfig("NEW", "NEWKEY", "NEWMODEL", false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("write " + file + ".tmp-", 0), 0u) << err.text();
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

TEST_F(ConfigWriter, ReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_FALSE(writeConfig("OLD", "OLDKEY", "OLDMODEL", false));
  const std::string before = readFile(file);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  Error err = writeConfig("NEW", "NEWKEY", "NEWMODEL", false);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

// The umask narrows what a file is created with; the finished file has the
// requested mode whatever it is, neither narrower (a 0400 key file the
// gateway could not rewrite) nor wider.
TEST(WriteFileAtomic, GivesTheRequestedModeUnderAnyUmask) {
  ScopedTempDir tmp;
  const mode_t saved = ::umask(022);
  for (mode_t mask : {0, 022, 077, 0277}) {
    ::umask(mask);
    for (mode_t mode : {0600, 0644, 0400}) {
      const std::string path = tmp / ("f" + std::to_string(mask) + "-" + std::to_string(mode));
      ASSERT_FALSE(writeFileAtomic(path, "data", mode));
      EXPECT_EQ(fileMode(path), mode) << "umask " << std::oct << mask << " mode " << mode;
      EXPECT_EQ(readFile(path), "data");
    }
  }
  ::umask(saved);
}

TEST_F(ConfigWriter, KeyFileIsOwnerReadWriteUnderAStrictUmask) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);  // a 0277 umask would make it 0500
  const mode_t saved = ::umask(0277);
  Error err = writeConfig("BASE", "KEY", "MODEL", false);
  ::umask(saved);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fileMode(file), 0600u);
}

class LaunchScriptWriter : public ConfigWriter {};

TEST(LaunchScriptText, PlainHomeFolderMatchesGolden) {
  LaunchScriptSettings settings{"/Users/ada/.tarnwick/tarnwick.json",
                                "/Users/ada/Library/Logs/Tarnwick",
                                {"https://one.example/api.json", "https://two.example/api.json"},
                                18789,
                                false};
  const std::string text = launchScript(settings);
  EXPECT_EQ(text, golden("start-tarnwick.sh.golden"));
  EXPECT_EQ(text.find("/tmp"), std::string::npos);
  // Only a build whose own default address is http:// takes one.
  settings.plainHTTP = true;
  std::string plain = launchScript(settings);
  const std::string from = R"(["https://"])", to = R"(["https://", "http://"])";
  ASSERT_NE(text.find(from), std::string::npos);
  EXPECT_EQ(plain, std::string(text).replace(text.find(from), from.size(), to));
}

// The PATH line as bash runs it: Homebrew's Apple silicon prefix before the
// Intel one, each prefix's bin before its sbin, the PATH it had kept after.
TEST(LaunchScriptText, PathLineSearchesHomebrewFirst) {
  const std::string text = launchScript(LaunchScriptSettings{"/c", "/l", {"", ""}, 1, false});
  const size_t at = text.find("\nexport PATH=");
  ASSERT_NE(at, std::string::npos) << "no line exports PATH";
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  ProcessResult r =
      testing::runTool({"bash", "-c", "PATH=/usr/bin:/bin\n" + line + "\nprintf %s \"$PATH\""});
  ASSERT_FALSE(r.err) << r.err.text() << r.output;
  EXPECT_EQ(r.output,
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin");
}

TEST_F(LaunchScriptWriter, WritesTheBuiltInScriptExecutable) {
  ASSERT_FALSE(writeConfig("BASE", "KEY", "MODEL", false));
  ASSERT_FALSE(writeLaunchScript());
  const std::string script = tmp / ".tarnwick/start-tarnwick.sh";
  EXPECT_EQ(readFile(script), launchScript(builtInLaunchScriptSettings()));
  EXPECT_NE(readFile(script).find("CFG_PATH=\"" + file + "\"\n"), std::string::npos);
  EXPECT_NE(readFile(script).find("LOG_DIR=\"" + tmp / "Library/Logs/Tarnwick" + "\"\n"),
            std::string::npos);
  EXPECT_NE(readFile(script).find("\nPORT=18789\n"), std::string::npos);
  // This build's own default address is https://: it takes no http:// one.
  EXPECT_NE(readFile(script).find(R"(["https://"].some)"), std::string::npos);
  EXPECT_EQ(fileMode(script), 0755u);
}

TEST_F(LaunchScriptWriter, RewritesAnExistingScriptWholeKeepingItsMode) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string script = tmp / ".tarnwick/start-tarnwick.sh";
  ASSERT_FALSE(writeFile(script, std::string(20000, '#'), 0700));
  ASSERT_FALSE(writeLaunchScript());
  EXPECT_EQ(readFile(script), launchScript(builtInLaunchScriptSettings()));
  EXPECT_EQ(fileMode(script), 0700u);
}

// The log folder, ~/Library/Logs/Tarnwick, is made owner-only, or one
// left open is closed (another account could plant gateway.log there as a
// link to a file of the user's), and so are its parents ~/Library and
// ~/Library/Logs, which launchd walks by name to the agent's log. What such
// an account left at a log's name is removed; what cannot be removed (a
// folder with something in it) goes with the whole log folder, moved aside
// with all in it, and the logs start in a new one.
TEST_F(ConfigWriter, LogFolderIsOwnerOnlyWithItsParentsClosedAndPlantedLogsGone) {
  const std::string logs = tmp / "Library/Logs", logDir = logs + "/Tarnwick";
  const std::string precious = tmp / ".zshrc";
  for (const char* state : {"missing", "open to all", "planted links", "own logs",
                            "a folder of the user's", "another account's folders"}) {
    SCOPED_TRACE(state);
    std::filesystem::remove_all(tmp / "Library");
    ASSERT_FALSE(writeFile(precious, "export PATH=...\n", 0644));
    const std::string s = state;
    if (s != "missing") {
      ASSERT_FALSE(makeDirs(logDir, 0777));
      for (const std::string& dir : {tmp / "Library", logs, logDir}) {
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
      }
    }
    bool movedAside = false;
    for (const char* log : {"gateway.log", "autostart.log"}) {
      const std::string p = logDir + "/" + log;
      if (s == "planted links") {
        ASSERT_EQ(::symlink(precious.c_str(), p.c_str()), 0);
      } else if (s == "own logs") {
        ASSERT_FALSE(writeFile(p, "earlier\n", 0644));
      } else if (s == "a folder of the user's" && log == std::string("gateway.log")) {
        ASSERT_FALSE(makeDirs(p + "/inside", 0755));
        movedAside = true;
      } else if (s == "another account's folders") {
        ASSERT_FALSE(makeDirs(p + "/inside", 0777));
        testing::giveToAnotherAccount(p + "/inside");
        testing::giveToAnotherAccount(p);
        movedAside = true;
      }
    }
    ASSERT_FALSE(makeLogDir());
    EXPECT_EQ(fileMode(logDir), 0700u);
    EXPECT_EQ(fileMode(logs), 0755u);
    EXPECT_EQ(fileMode(tmp / "Library"), 0755u);
    EXPECT_EQ(fileMode(tmp.path()), 0700u) << "the home folder is left as it is";
    const std::vector<std::string> left = testing::listDir(logDir);
    EXPECT_EQ(readFile(precious), "export PATH=...\n");
    if (movedAside) {
      EXPECT_TRUE(left.empty());
      const std::vector<std::string> parents = testing::listDir(logs);
      ASSERT_EQ(parents.size(), 2u);
      EXPECT_EQ(parents[0], "Tarnwick");
      EXPECT_EQ(parents[1].substr(0, 15), "Tarnwick.moved-");
      EXPECT_TRUE(dirExists(logs + "/" + parents[1] + "/gateway.log/inside"));
      continue;
    }
    const std::vector<std::string> own{"autostart.log", "gateway.log"};
    EXPECT_EQ(left, s == "own logs" ? own : std::vector<std::string>{});
    EXPECT_EQ(testing::listDir(logs), std::vector<std::string>{"Tarnwick"});
  }

  // A link in the log folder's place is moved aside itself, never followed:
  // the folder it names keeps its mode and gets nothing.
  std::filesystem::remove_all(tmp / "Library");
  ASSERT_FALSE(makeDirs(logs, 0755));
  ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0777));
  ASSERT_EQ(::chmod((tmp / "elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), logDir.c_str()), 0);
  ASSERT_FALSE(makeLogDir());
  const std::vector<std::string> names = testing::listDir(logs);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(fileMode(logDir), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat((logs + "/" + names[1]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << names[1];
  EXPECT_EQ(fileMode(tmp / "elsewhere"), 0777u);
  EXPECT_TRUE(testing::listDir(tmp / "elsewhere").empty());
}

// A parent of the log folder that the user cannot close (root's, open to
// all: made with sudo, say) refuses the logs with a message that names it,
// and nothing is made below it. Root passes every ownership check, so the
// user here is another account, in a child process.
TEST(LogFolder, UnderAParentTheUserCannotCloseIsRefused) {
  if (!testing::runsAsRoot()) GTEST_SKIP() << "only root can become another account";
  ScopedTempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp / "home";
  ASSERT_FALSE(makeDirs(home + "/Library", 0777));
  ASSERT_EQ(::chmod((home + "/Library").c_str(), 0777), 0);
  ASSERT_TRUE(testing::giveToAnotherAccount(home));
  ScopedEnv homeEnv("HOME", home.c_str());
  const std::string want =
      "文件夹 " + home + "/Library 不属于你，其他账户也能在其中改名或替换，安装程序无法收紧它";
  EXPECT_TRUE(testing::asAnotherAccount([&] { return makeLogDir().text() == want; }));
  EXPECT_TRUE(testing::listDir(home + "/Library").empty());
  EXPECT_EQ(fileMode(home + "/Library"), 0777u);
}

// ~/.tarnwick is reached without following a link, and one of another
// account's is not written into; each writer says so in its own message.
TEST_F(LaunchScriptWriter, LinkedOrOtherAccountsConfigFolderIsRefused) {
  ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0777));
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a link" : "another account's");
    std::filesystem::remove_all(dir);
    if (linked) {
      ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.c_str()), 0);
    } else {
      ASSERT_FALSE(makeDirs(dir, 0777));
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
      if (!testing::giveToAnotherAccount(dir)) {
        continue;
      }
    }
    const std::string cause =
        linked ? testing::linkOnTheWayError(dir) : testing::othersFolderError(dir);
    Error err = writeConfig("BASE", "KEY", "MODEL", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "创建 " + dir + " 失败: " + cause);
    err = writeLaunchScript();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "写入启动脚本失败: " + cause);
    EXPECT_TRUE(testing::listDir(tmp / "elsewhere").empty());
    EXPECT_TRUE(linked || testing::listDir(dir).empty());
    EXPECT_EQ(fileMode(tmp / "elsewhere"), 0755u);
  }
}

TEST_F(LaunchScriptWriter, MissingFolderIsAnErrorAndIsNotCreated) {
  Error err = writeLaunchScript();
  ASSERT_TRUE(err);
  const std::string script = tmp / ".tarnwick/start-tarnwick.sh";
  EXPECT_EQ(err.text(), "写入启动脚本失败: open " + script + ".tmp-*: no such file or directory");
  EXPECT_TRUE(err.cause());
  EXPECT_FALSE(dirExists(dir));
}

}  // namespace
}  // namespace tarnwick
