// Runs the generated launch script for real with bash, node and curl,
// against stand-in `tarnwick`, `nc` and `sleep` commands and a loopback
// server for the remote configuration document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apiclient.h"
#include "configwriter.h"
#include "fakes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/hostile_server.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"
#include "support/run_tool.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::LoopbackServer;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeExecutable;

constexpr int kPort = 23456;
// No run takes more than a few seconds: its sleeps are stand-ins.
constexpr int kRunBoundSeconds = 30;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& item) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), item));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A configuration as writeConfig leaves it, with `gateway` set as given.
std::string configText(const std::string& baseUrl, const nlohmann::ordered_json& gateway) {
  auto doc = nlohmann::ordered_json::parse(testing::golden("tarnwick.json.golden"));
  doc["models"]["providers"]["openai"]["baseUrl"] = baseUrl;
  doc["gateway"] = gateway;
  return doc.dump(2);
}

const nlohmann::ordered_json kWithToken = {{"mode", "local"}, {"auth", {{"token", "t0ken"}}}};

// All a start prints that the configuration stops before anything runs.
std::string stoppedByTheConfiguration(const std::string& why) {
  return "============================================\n"
         "   Tarnwick 正在启动...\n"
         "============================================\n"
         "\n\n" +
         why + "\n";
}

class LaunchScriptRun : public ::testing::Test {
 protected:
  struct Outcome {
    std::string output;
    Error status;
  };
  // What a remote-configuration address answers.
  struct Answer {
    int status = 404;
    std::string body;
    enum { whole, chunked, endless } how = whole;  // chunked: no Content-Length
  };

  ScopedTempDir tmp;
  std::string bin = tmp / "bin";
  std::string cfgDir = tmp / ".tarnwick";
  LoopbackServer server;
  Answer first, second;
  bool plainHTTP = false;               // as in a build whose default address is http://
  int port = kPort;                     // the gateway's, in the script
  std::atomic<size_t> endlessBytes{0};  // sent by endless answers so far

  void SetUp() override {
    // The script puts these folders ahead of the inherited PATH.
    for (const char* dir :
         {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
      for (const char* name : {"tarnwick", "nc", "sleep", "lsof"}) {
        if (fileExists(joinPath({dir, name})))
          GTEST_SKIP() << "a real " << dir << "/" << name << " would shadow the stand-in";
      }
    }
    ASSERT_FALSE(makeDirs(bin, 0755));
    ASSERT_FALSE(makeDirs(cfgDir, 0755));
    // Each stand-in keeps its records in the folder above its own; the
    // gateway says one line on its output, which goes to its log.
    writeExecutable(bin + "/tarnwick",
                    "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"${0%/*}/../tarnwick.log\"\n"
                    "if [ \"$1\" = gateway ]; then echo 'gateway output'; fi\n");
    writeExecutable(bin + "/sleep",
                    "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"${0%/*}/../sleep.log\"\n");
    // The listener on the port is the user's own (lsof -t prints its pid),
    // unless lsof-finds-none says otherwise.
    writeExecutable(bin + "/lsof",
                    "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"${0%/*}/../lsof.log\"\n"
                    "[ -e \"${0%/*}/../lsof-finds-none\" ] || echo 4242\n");
    // Answers from the N-th test on, N read from nc-up-from (0: never).
    writeExecutable(bin + "/nc",
                    "#!/bin/bash\n"
                    "state=\"${0%/*}/..\"\n"
                    "printf '%s\\n' \"$*\" >> \"$state/nc.log\"\n"
                    "n=$(wc -l < \"$state/nc.log\")\n"
                    "up=$(cat \"$state/nc-up-from\" 2>/dev/null || echo 1)\n"
                    "[ \"$up\" -gt 0 ] && [ \"$n\" -ge \"$up\" ]\n");
    server.server().Get(
        "/first", [this](const httplib::Request&, httplib::Response& res) { serve(first, res); });
    server.server().Get(
        "/second", [this](const httplib::Request&, httplib::Response& res) { serve(second, res); });
  }

  void serve(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    if (a.how == Answer::whole) return res.set_content(a.body, "application/json");
    auto body = std::make_shared<std::string>(a.body);
    const bool endless = a.how == Answer::endless;
    // An endless answer goes on until the client leaves (or, should it
    // never, for a minute).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An endless answer goes as it is, so that endlessBytes counts what
    // crossed the wire: compressed, its padding would count a thousandfold.
    res.set_chunked_content_provider(endless ? "application/octet-stream" : "application/json",
                                     [this, body, endless, until](size_t, httplib::DataSink& sink) {
                                       if (!body->empty()) {
                                         if (!sink.write(body->data(), body->size())) return false;
                                         body->clear();
                                         return true;
                                       }
                                       if (!endless || std::chrono::steady_clock::now() > until) {
                                         sink.done();
                                         return true;
                                       }
                                       static const std::string padding(65536, ' ');
                                       if (!sink.write(padding.data(), padding.size()))
                                         return false;
                                       endlessBytes += padding.size();
                                       return true;
                                     });
  }

  void gatewayAnswersFrom(int test) {
    testing::writeExecutable(tmp / "nc-up-from", std::to_string(test) + "\n");
  }
  std::string cfgPath() const { return joinPath({cfgDir, "tarnwick.json"}); }
  std::string logDir() const { return tmp / "Library/Logs/Tarnwick"; }
  std::vector<std::string> log(const char* name) { return lines(readFile(tmp / name)); }

  // Writes the script and runs it with `input` on its standard input (none:
  // /dev/null, as under the login agent), through `wrapper` when given (a
  // program and its arguments, before the script's path). Every run is
  // bounded: a script that waits for ever (on a FIFO, say) is killed with
  // all it started, and the test fails on its status instead of hanging.
  Outcome run(const char* input = "\n", const std::vector<std::string>& wrapper = {},
              const std::vector<std::string>& extraEnv = {}) {
    const std::string script = joinPath({cfgDir, "start-tarnwick.sh"});
    const std::string firstURL = server.url("/first"), secondURL = server.url("/second");
    EXPECT_FALSE(writeFile(
        script, launchScript({cfgPath(), logDir(), {firstURL, secondURL}, port, plainHTTP}), 0755));

    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    ScopedEnv home("HOME", tmp.path().c_str());
    std::vector<std::string> env;
    for (const std::string& e : currentEnvironment()) {
      std::string name = e.substr(0, e.find('='));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name.size() < 6 || name.compare(name.size() - 6, 6, "_proxy") != 0) env.push_back(e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    Child::Options options;
    options.pipeInput = input != nullptr;
    options.pipeOutput = true;
    options.mergeError = true;
    // Nothing the script leaves running may hold its output; should
    // something do so, that shows as missing output, not as a hang.
    options.readAfterExit = std::chrono::seconds(10);
    const std::string timeout = testing::gnuTimeout();
    EXPECT_FALSE(timeout.empty()) << "GNU timeout is not installed (scripts/install-deps)";
    std::vector<std::string> argv{timeout, "-s", "KILL", std::to_string(kRunBoundSeconds)};
    if (wrapper.empty()) argv.push_back("/bin/bash");
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(script);
    auto child = Child::start({argv[0], {argv.begin() + 1, argv.end()}, env}, options);
    EXPECT_FALSE(child.err) << child.err.text();
    if (input) {
      EXPECT_FALSE(child.value.write(input));
    }
    Child::Finished done = child.value.finish();
    return {done.output, done.status};
  }

  // Whether `path` comes to hold `want` within a few seconds (the
  // background gateway may write after the script has ended).
  static bool waitForContent(const std::string& path, const std::string& want) {
    for (int i = 0; i < 500 && readFile(path) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return readFile(path) == want;
  }

  // The background gateway may log after the script has ended.
  std::vector<std::string> tarnwickCallsOnceGatewayLogged() {
    for (int i = 0; i < 500; ++i) {
      if (count(log("tarnwick.log"), "gateway run")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto calls = log("tarnwick.log");
    std::sort(calls.begin(), calls.end());
    return calls;
  }
};

TEST_F(LaunchScriptRun, GatewayAlreadyListeningOpensTheConsoleAtOnce) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(1);
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text();
  EXPECT_EQ(r.output,
            "============================================\n"
            "   Tarnwick 正在启动...\n"
            "============================================\n"
            "\n"
            "  正在打开控制台...\n"
            "\n"
            "============================================\n"
            "   启动完成！控制台已在浏览器打开。\n"
            "============================================\n");
  EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"});
  EXPECT_TRUE(log("sleep.log").empty());
  EXPECT_EQ(log("nc.log"), std::vector<std::string>(2, "-z localhost " + std::to_string(kPort)));
  EXPECT_EQ(log("lsof.log"),
            std::vector<std::string>{"-a -nP -t -iTCP:" + std::to_string(kPort) +
                                     " -sTCP:LISTEN -u " + std::to_string(::geteuid())});
}

TEST_F(LaunchScriptRun, GatewayAnsweringLaterIsWaitedForThenGivenTwelveSeconds) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(4);  // the first test and two more in the loop fail
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text();
  EXPECT_TRUE(contains(r.output,
                       "  正在启动网关，首次约需 30-50 秒，请勿关闭此窗口...\n  "
                       "网关启动中，正在就绪...\n  正在打开控制台...\n"))
      << r.output;
  EXPECT_EQ(log("sleep.log"), (std::vector<std::string>{"1", "1", "1", "12"}));
  EXPECT_EQ(tarnwickCallsOnceGatewayLogged(),
            (std::vector<std::string>{"dashboard", "gateway run"}));
}

TEST_F(LaunchScriptRun, GatewayThatNeverAnswersPointsAtTheLogAndWaitsForEnter) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(0);
  Outcome r = run("\n");
  // The Enter line was read: `read` is the last command and succeeded.
  EXPECT_FALSE(r.status) << r.status.text();
  const std::string tail =
      "  正在启动网关，首次约需 30-50 秒，请勿关闭此窗口...\n\n网关启动失败，请查看 "
      "~/Library/Logs/Tarnwick/gateway.log 后重试。\n";
  EXPECT_GE(r.output.size(), tail.size());
  EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), tail.size())), tail);
  EXPECT_EQ(log("sleep.log"), std::vector<std::string>(60, "1"));
  EXPECT_EQ(tarnwickCallsOnceGatewayLogged(), std::vector<std::string>{"gateway run"});
  // The log named there: in the user's own folder, which only they may enter.
  EXPECT_EQ(fileMode(logDir()), 0700u);
  EXPECT_TRUE(waitForContent(logDir() + "/gateway.log", "gateway output\n"));
}

// Each start of the gateway begins its log afresh, as before; a log
// folder of the user's that is already there is used, owner-only.
TEST_F(LaunchScriptRun, GatewayLogIsTruncatedAtEachStart) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  ASSERT_FALSE(makeDirs(logDir(), 0750));
  ASSERT_FALSE(writeFile(logDir() + "/gateway.log", std::string(5000, 'o') + "\n", 0600));
  gatewayAnswersFrom(2);
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text();
  EXPECT_TRUE(waitForContent(logDir() + "/gateway.log", "gateway output\n"));
  EXPECT_EQ(fileMode(logDir()), 0700u);
}

// What another account could leave in a log folder that was once open to
// it: the gateway's log goes only into a new file of the user's own, and
// never through what held the name. Whatever it was, the gateway starts.
// A log that opened onto a FIFO would hold the gateway's start for ever,
// in a background shell that keeps the script's output open: run() stops
// reading once the script has ended.
TEST_F(LaunchScriptRun, GatewayLogIsNeverWrittenThroughWhatWasPlanted) {
  const std::string log = logDir() + "/gateway.log", precious = tmp / "zshrc";
  const std::string noLog = "  无法新建网关日志 " + log + "，本次不保存网关输出。\n";
  const struct {
    const char* name;
    std::function<void()> plant;
    bool logged;  // a new log holds the gateway's output
    mode_t folderAfter = 0700;  // the log folder's mode after the start (0: not looked at)
  } cases[] = {
      {"a link to a file of the user's",
       [&] { ASSERT_EQ(::symlink(precious.c_str(), log.c_str()), 0); }, true},
      {"a link to nowhere",
       [&] { ASSERT_EQ(::symlink((tmp / "made-by-the-log").c_str(), log.c_str()), 0); }, true},
      {"a hard link to a file of the user's",
       [&] { ASSERT_EQ(::link(precious.c_str(), log.c_str()), 0); }, true},
      {"a file of another account",
       [&] {
         ASSERT_FALSE(writeFile(log, "theirs\n", 0666));
         if (testing::runsAsRoot()) {
           ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }
       },
       true},
      {"a folder", [&] { ASSERT_FALSE(makeDirs(log + "/inside", 0777)); }, false},
      {"a log folder that is a link to another folder",
       [&] {
         ASSERT_EQ(::rmdir(logDir().c_str()), 0);
         ASSERT_FALSE(makeDirs(tmp / "elsewhere", 0777));
         ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), logDir().c_str()), 0);
       },
       false, 0},
      // One of the user's own folders beside it: entered through the link,
      // it sits in the right folder, but under another name.
      {"a log folder that is a link to a folder beside it",
       [&] {
         ASSERT_EQ(::rmdir(logDir().c_str()), 0);
         ASSERT_FALSE(makeDirs(tmp / "Library/Logs/elsewhere", 0755));
         ASSERT_EQ(::chmod((tmp / "Library/Logs/elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("elsewhere", logDir().c_str()), 0);
       },
       false, 0},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, true},
      // Open to others, another account could put a FIFO at the log's name
      // between its removal and the open: the script closes it first.
      {"a log folder open to others", [&] { ASSERT_EQ(::chmod(logDir().c_str(), 0777), 0); },
       true},
      // Root passes every test of ownership but -O: only root can give the
      // folder away, and root's script must still leave it alone.
      {"a log folder of another account",
       [&] {
         if (testing::giveToAnotherAccount(logDir())) {
           ASSERT_EQ(::chmod(logDir().c_str(), 0777), 0);
         }
       },
       false, 0777},
  };
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"Library", "elsewhere", "made-by-the-log", "tarnwick.log", "nc.log"}) {
      std::filesystem::remove_all(tmp / name);
    }
    ASSERT_FALSE(makeDirs(logDir(), 0700));
    ASSERT_FALSE(writeFile(precious, "export PATH\n", 0644));
    c.plant();
    if (c.folderAfter == 0777 && fileMode(logDir()) != 0777) {
      continue;  // the folder could not be given away: giveToAnotherAccount said so
    }
    gatewayAnswersFrom(2);
    Outcome r = run();
    EXPECT_FALSE(r.status) << r.status.text() << r.output;
    EXPECT_EQ(tarnwickCallsOnceGatewayLogged(),
              (std::vector<std::string>{"dashboard", "gateway run"}));
    EXPECT_EQ(readFile(precious), "export PATH\n");
    EXPECT_FALSE(fileExists(tmp / "made-by-the-log"));
    EXPECT_EQ(contains(r.output, noLog), !c.logged) << r.output;
    if (c.logged) {
      // Looked at before it is read: reading a FIFO would wait for a writer.
      struct stat st {};
      EXPECT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_TRUE(S_ISREG(st.st_mode) && waitForContent(log, "gateway output\n"));
    }
    EXPECT_TRUE(testing::listDir(tmp / "elsewhere").empty());
    EXPECT_TRUE(testing::listDir(tmp / "Library/Logs/elsewhere").empty());
    if (dirExists(tmp / "Library/Logs/elsewhere")) {
      EXPECT_EQ(fileMode(tmp / "Library/Logs/elsewhere"), 0755u);
    }
    if (c.folderAfter) {
      EXPECT_EQ(fileMode(logDir()), c.folderAfter) << std::oct << fileMode(logDir());
    }
    if (c.folderAfter == 0777) {
      EXPECT_TRUE(testing::listDir(logDir()).empty()) << "nothing written into another's folder";
    }
  }
}

// Another account that may write into ~/Library/Logs swaps the log folder
// for a link to one of the user's own folders (~/Public) while the script
// works in it: here a stand-in chmod or rm, which the script runs between
// finding the folder and opening the log, does the swap just before the
// real command runs. The script found the folder once and works in what it
// entered: the log goes there, under whatever name it now has, and the
// user's folder keeps its mode and gets no log.
TEST_F(LaunchScriptRun, ALogFolderSwappedMeanwhileChangesNothing) {
  const std::string pub = tmp / "Public", aside = logDir() + ".aside";
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(2);
  for (const char* command : {"chmod", "rm"}) {
    SCOPED_TRACE(command);
    for (const std::string& p : {tmp / "Library", pub, tmp / "swapped", tmp / "tarnwick.log",
                                 tmp / "nc.log"}) {
      std::filesystem::remove_all(p);
    }
    ASSERT_FALSE(makeDirs(logDir(), 0700));
    ASSERT_FALSE(makeDirs(pub, 0755));
    ASSERT_EQ(::chmod(pub.c_str(), 0755), 0);
    const std::string real = lookPath(command);
    ASSERT_FALSE(real.empty());
    // The swap happens once, at the first call; each call is recorded.
    writeExecutable(bin + "/" + command,
                    "#!/bin/bash\n"
                    "state=\"${0%/*}/..\"\n"
                    "printf '%s\\n' \"$*\" >> \"$state/swapped\"\n"
                    "if [ ! -e '" + aside + "' ]; then\n"
                    "  /bin/mv '" + logDir() + "' '" + aside + "' && /bin/ln -s '" + pub + "' '" +
                        logDir() + "'\n"
                    "fi\n"
                    "exec '" + real + "' \"$@\"\n");
    Outcome r = run();
    ::unlink((bin + "/" + command).c_str());
    EXPECT_FALSE(r.status) << r.status.text() << r.output;
    EXPECT_EQ(lines(readFile(tmp / "swapped")).size(), 1u) << "the stand-in ran once";
    EXPECT_EQ(fileMode(pub), 0755u);
    EXPECT_TRUE(testing::listDir(pub).empty());
    EXPECT_TRUE(waitForContent(aside + "/gateway.log", "gateway output\n"));
    EXPECT_EQ(fileMode(aside), 0700u);
    EXPECT_EQ(tarnwickCallsOnceGatewayLogged(),
              (std::vector<std::string>{"dashboard", "gateway run"}));
  }
}

// Any account may listen on the gateway's port first (before the user's
// login agent starts, say). The console is opened only when the listener
// is the user's own, as lsof tells it: the real lsof, which a stand-in on
// PATH records and hands on to. A listener of another account (a child of
// the test that became that account) stops the start with a message that
// names the port: the gateway is not started, the console not opened, and
// the token goes nowhere.
TEST_F(LaunchScriptRun, OnlyTheUsersOwnListenerIsTakenForTheGateway) {
  const std::string lsof = lookPath("lsof");
  ASSERT_FALSE(lsof.empty()) << "lsof is not installed (scripts/install-deps)";
  const std::string recording = "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"${0%/*}/../lsof.log\"\n";
  writeExecutable(bin + "/lsof", recording + "exec '" + lsof + "' \"$@\"\n");
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(1);
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the user's own listener" : "another account's listener");
    if (!own && !testing::runsAsRoot()) {
      std::cout << "skipped: only root can listen as another account\n";
      continue;
    }
    for (const char* name : {"tarnwick.log", "lsof.log", "nc.log"}) ::unlink((tmp / name).c_str());
    // The listener, and the pipe whose end tells another account's to go.
    UniqueFd listener;
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = -1;
    if (own) {
      listener = testing::listenLoopback(&port);
    } else {
      child = testing::startAsAnotherAccount([&] {
        ::close(hold[1]);
        int bound = 0;
        UniqueFd fd = testing::listenLoopback(&bound);
        if (::write(ready[1], &bound, sizeof bound) != sizeof bound) return false;
        char c;
        return ::read(hold[0], &c, 1) == 0;
      });
      ASSERT_GT(child, 0);
      ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(hold[0]);
    Outcome r = run();
    ::close(hold[1]);
    int status = 0;
    if (child > 0) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the listener's child failed";
    }
    EXPECT_EQ(log("lsof.log"),
              std::vector<std::string>{"-a -nP -t -iTCP:" + std::to_string(port) +
                                       " -sTCP:LISTEN -u " + std::to_string(::geteuid())});
    if (own) {
      EXPECT_FALSE(r.status) << r.status.text() << r.output;
      EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"});
      continue;
    }
    EXPECT_EQ(r.status.text(), "exit status 1");
    const std::string tail = "\n端口 " + std::to_string(port) +
                             " 上监听的不是你自己的程序（可能属于本机的其他账户）。为保护网关令牌，"
                             "不打开控制台；请让它退出后重试。\n";
    EXPECT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), tail.size())), tail);
    EXPECT_TRUE(log("tarnwick.log").empty()) << "no gateway, no console";
  }
}

// A configuration larger than 1 MiB is no configuration of Tarnwick's: both
// of the script's readers stop at 1 MiB and a byte, where reading it whole
// (a sparse file of 1.9 GB, say) cost each start over a minute and
// gigabytes. The token check stops the start with a message; the rewrite,
// given one that grew past the bound after the token check (a stand-in node
// swaps it in just before the rewrite runs), passes it over. At exactly
// 1 MiB both read it.
TEST_F(LaunchScriptRun, AConfigurationPast1MiBIsNotRead) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty());
  // A configuration with a token, padded to `size` bytes.
  auto padded = [](size_t size) {
    std::string text = configText("https://old.example/v1", kWithToken);
    text.insert(1, "\"pad\": \"" + std::string(size - text.size() - 11, 'x') + "\",\n");
    return text;
  };
  ASSERT_EQ(padded(1 << 20).size(), 1u << 20);
  const std::string big = tmp / "big.json";
  writeExecutable(bin + "/node",
                  "#!/bin/bash\n"
                  "state=\"${0%/*}/..\"\n"
                  "n=$(( $(cat \"$state/node-runs\" 2>/dev/null || echo 0) + 1 ))\n"
                  "echo \"$n\" > \"$state/node-runs\"\n"
                  "if [ \"$n\" = 3 ] && [ -e '" + big + "' ]; then\n"
                  "  /bin/mv '" + big + "' '" + cfgPath() + "'\n"
                  "fi\n"
                  "exec '" + node + "' \"$@\"\n");
  first = {200, R"({"api_base_url": "https://new.example"})"};
  gatewayAnswersFrom(1);
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool atRewrite;  // swapped in before the rewrite, not there from the start
    bool read;
  } cases[] = {
      {"1 MiB", [&](const std::string& p) { ASSERT_FALSE(writeFile(p, padded(1 << 20), 0600)); },
       false, true},
      {"1 MiB and a byte",
       [&](const std::string& p) { ASSERT_FALSE(writeFile(p, padded((1 << 20) + 1), 0600)); },
       false, false},
      {"1.9 GB, sparse",
       [&](const std::string& p) {
         ASSERT_FALSE(writeFile(p, "{}", 0600));
         ASSERT_EQ(::truncate(p.c_str(), 1900000000), 0);
       },
       false, false},
      {"1 MiB and a byte at the rewrite",
       [&](const std::string& p) { ASSERT_FALSE(writeFile(p, padded((1 << 20) + 1), 0600)); },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {cfgPath(), big, tmp / "node-runs", tmp / "tarnwick.log"}) {
      ::unlink(p.c_str());
    }
    if (c.atRewrite) {
      ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
      c.make(big);
    } else {
      c.make(cfgPath());
    }
    struct stat before {};
    ASSERT_EQ(::stat(c.atRewrite ? big.c_str() : cfgPath().c_str(), &before), 0);
    Outcome r = run();
    struct stat after {};
    ASSERT_EQ(::stat(cfgPath().c_str(), &after), 0);
    if (c.read) {
      EXPECT_FALSE(r.status) << r.status.text() << r.output;
      EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"}) << "the token was read";
      EXPECT_TRUE(contains(readFile(cfgPath()), "https://new.example/v1")) << "rewritten";
      continue;
    }
    EXPECT_EQ(after.st_ino, before.st_ino) << "never rewritten";
    EXPECT_EQ(after.st_size, before.st_size);
    if (c.atRewrite) {
      EXPECT_FALSE(r.status) << r.status.text() << r.output;
      EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"});
      continue;
    }
    EXPECT_EQ(r.status.text(), "exit status 1");
    EXPECT_EQ(r.output, stoppedByTheConfiguration(
                            "配置文件 " + cfgPath() +
                            " 超过 1 MiB，不是 Tarnwick 的配置。请移走它，再重新运行 Tarnwick "
                            "安装配置工具。"));
    EXPECT_TRUE(log("tarnwick.log").empty()) << "no doctor, gateway or console";
  }
}

// A configuration that is not a regular file stops the start before
// anything reads it: node would wait for ever on a FIFO. Nothing runs and
// nothing is rewritten, though the document announces a new address. A
// FIFO renamed into place after any test by name is met the same way: a
// stand-in node puts it there just before the real one runs, at the token
// check (which stops the start) or at the rewrite (which passes it over).
TEST_F(LaunchScriptRun, ConfigurationThatIsNoRegularFileStopsTheStart) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty());
  const struct {
    const char* name;
    std::function<void()> make;
    int swapAtNodeRun;  // 1: the token check; 3: the rewrite (2 reads the document)
    bool stops;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cfgPath().c_str(), 0600), 0); }, 0, true},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((tmp / "fifo").c_str(), cfgPath().c_str()), 0);
       },
       0, true},
      {"a folder", [&] { ASSERT_FALSE(makeDirs(cfgPath(), 0700)); }, 0, true},
      {"a FIFO renamed in before the token check", nullptr, 1, true},
      {"a FIFO renamed in before the rewrite", nullptr, 3, false},
  };
  writeExecutable(bin + "/node",
                  "#!/bin/bash\n"
                  "state=\"${0%/*}/..\"\n"
                  "n=$(( $(cat \"$state/node-runs\" 2>/dev/null || echo 0) + 1 ))\n"
                  "echo \"$n\" > \"$state/node-runs\"\n"
                  "if [ \"$n\" = \"$(cat \"$state/swap-at\")\" ]; then\n"
                  "  rm -f '" + cfgPath() + "' && mkfifo '" + cfgPath() + "'\n"
                  "fi\n"
                  "exec '" + node + "' \"$@\"\n");
  first = {200, R"({"api_base_url": "https://new.example"})"};
  gatewayAnswersFrom(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {cfgPath(), tmp / "fifo", tmp / "tarnwick.log", tmp / "node-runs"}) {
      std::filesystem::remove_all(p);
    }
    testing::writeExecutable(tmp / "swap-at", std::to_string(c.swapAtNodeRun) + "\n");
    if (c.make) {
      c.make();
    } else {
      ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
    }
    Outcome r = run();
    struct stat after {};
    ASSERT_EQ(::lstat(cfgPath().c_str(), &after), 0);
    EXPECT_FALSE(S_ISREG(after.st_mode)) << "never rewritten";
    EXPECT_EQ(testing::listDir(cfgDir),
              (std::vector<std::string>{"start-tarnwick.sh", "tarnwick.json"}));
    if (!c.stops) {
      EXPECT_FALSE(r.status) << r.status.text() << r.output;
      EXPECT_FALSE(contains(r.output, "不是普通文件")) << r.output;
      EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"});
      continue;
    }
    EXPECT_EQ(r.status.text(), "exit status 1");
    EXPECT_EQ(r.output, stoppedByTheConfiguration(
                            "配置文件 " + cfgPath() +
                            " 不是普通文件，无法读取。请移走它，再重新运行 Tarnwick 安装配置工具。"));
    EXPECT_TRUE(log("tarnwick.log").empty()) << "no doctor, gateway or console";
  }
}

TEST_F(LaunchScriptRun, WithoutATerminalTheFinalPromptDoesNotWait) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  gatewayAnswersFrom(0);
  Outcome r = run(nullptr);
  // `read` met the end of input at once and failed, ending the script.
  EXPECT_EQ(r.status.text(), "exit status 1");
  EXPECT_TRUE(contains(r.output, "网关启动失败"));
  tarnwickCallsOnceGatewayLogged();
}

TEST_F(LaunchScriptRun, TokenCheckRunsDoctorUnlessATruthyTokenIsPresent) {
  const struct {
    const char* name;
    std::string config;  // "" : no file
    bool doctor;
  } cases[] = {
      {"present", configText("b", kWithToken), false},
      {"empty", configText("b", {{"auth", {{"token", ""}}}}), true},
      {"null", configText("b", {{"auth", {{"token", nullptr}}}}), true},
      {"zero", configText("b", {{"auth", {{"token", 0}}}}), true},
      {"no auth", configText("b", {{"mode", "local"}}), true},
      {"bad JSON", "{\"gateway\": {\"auth\": {\"token\": \"x\"", true},
      {"no file", "", true},
  };
  gatewayAnswersFrom(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((tmp / "tarnwick.log").c_str());
    ::unlink(cfgPath().c_str());
    if (!c.config.empty()) {
      ASSERT_FALSE(writeFile(cfgPath(), c.config, 0600));
    }
    Outcome r = run();
    EXPECT_EQ(contains(r.output, "  首次配置网关令牌（约 30-60 秒，请耐心等待）...\n"), c.doctor)
        << r.output;
    EXPECT_EQ(count(log("tarnwick.log"), "doctor --generate-gateway-token --yes"),
              c.doctor ? 1u : 0u);
    EXPECT_EQ(count(log("tarnwick.log"), "dashboard"), 1u);
  }
}

TEST_F(LaunchScriptRun, SelfHealingTakesTheFirstAddressWithAValue) {
  const struct {
    const char* name;
    Answer first, second;
    std::string want;  // "" : unchanged
  } cases[] = {
      {"first empty",
       {200, R"({"api_base_url": ""})"},
       {200, R"({"api_base_url": "https://two.example"})"},
       "https://two.example/v1"},
      {"first HTTP error",
       {503, R"({"api_base_url": "https://one.example"})"},
       {200, R"({"api_base_url": "https://two.example"})"},
       "https://two.example/v1"},
      {"first not JSON",
       {200, "<html>moved</html>"},
       {200, R"({"api_base_url": "https://two.example"})"},
       "https://two.example/v1"},
      {"first wins",
       {200, R"({"api_base_url": "https://one.example"})"},
       {200, R"({"api_base_url": "https://two.example"})"},
       "https://one.example/v1"},
      {"both fail", {404, ""}, {200, R"({"other": 1})"}, ""},
  };
  gatewayAnswersFrom(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = configText("https://old.example/v1", kWithToken);
    ASSERT_FALSE(writeFile(cfgPath(), before, 0600));
    first = c.first;
    second = c.second;
    Outcome r = run();
    EXPECT_FALSE(r.status) << r.status.text();
    // The section prints nothing.
    EXPECT_TRUE(
        r.output.rfind("============================================\n   Tarnwick 正在启动...\n"
                       "============================================\n\n  正在打开控制台...\n",
                       0) == 0)
        << r.output;
    if (c.want.empty()) {
      EXPECT_EQ(readFile(cfgPath()), before);
    } else {
      // node's two-space form, every other member and its order kept.
      auto want = nlohmann::ordered_json::parse(before);
      want["models"]["providers"]["openai"]["baseUrl"] = c.want;
      EXPECT_EQ(readFile(cfgPath()), want.dump(2));
    }
    EXPECT_EQ(fileMode(cfgPath()), 0600u);
    EXPECT_EQ(testing::listDir(cfgDir),
              (std::vector<std::string>{"start-tarnwick.sh", "tarnwick.json"}));
  }
}

// The document decides where the key goes, so only an address of a
// trusted scheme, written as one plain word, is taken from it; anything
// else counts as no answer and the next address is asked.
TEST_F(LaunchScriptRun, OnlyATrustedAddressFromTheDocumentIsTaken) {
  LoopbackServer announced;  // the host that the values name
  const std::string http = announced.url(), https = "https" + http.substr(4);
  auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  const struct {
    const char* name;
    bool plainHTTP;
    std::string value;  // JSON
    std::string taken;  // "" : passed over
  } cases[] = {
      {"https", false, text(https + "/p"), https + "/p"},
      {"http in an http build", true, text(http), http},
      {"http in an https build", false, text(http), ""},
      {"ftp", true, text("ftp" + http.substr(4)), ""},
      {"no scheme", true, text(http.substr(7)), ""},
      {"NUL", false, text(https + std::string("/a\0b", 4)), ""},
      {"space", false, text(https + "/a b"), ""},
      {"line feed", false, text(https + "\n"), ""},
      {"escape", false, text(https + "/\x1b[2J"), ""},
      {"DEL", false, text(https + "/\x7f"), ""},
      {"number", true, "1", ""},
      {"true", true, "true", ""},
      {"object", true, R"({"url": )" + text(https) + "}", ""},
      {"list", true, "[" + text(https) + "]", ""},
  };
  gatewayAnswersFrom(1);
  second = {200, R"({"api_base_url": "https://two.example"})"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
    plainHTTP = c.plainHTTP;
    first = {200, R"({"api_base_url": )" + c.value + "}"};
    Outcome r = run();
    EXPECT_FALSE(r.status) << r.status.text();
    auto doc = nlohmann::json::parse(readFile(cfgPath()));
    EXPECT_EQ(doc["models"]["providers"]["openai"]["baseUrl"],
              (c.taken.empty() ? "https://two.example" : c.taken) + "/v1");
  }
  EXPECT_TRUE(announced.seen().empty());
}

// A document is read up to 64 KiB, whether its length is announced or not.
TEST_F(LaunchScriptRun, DocumentsPast64KiBArePassedOver) {
  const std::string head = R"({"api_base_url": "https://one.example")";
  auto padded = [&](size_t size) { return head + std::string(size - head.size() - 1, ' ') + "}"; };
  const struct {
    const char* name;
    Answer first;
    bool taken;
  } cases[] = {
      {"64 KiB", {200, padded(65536)}, true},
      {"one byte more", {200, padded(65537)}, false},
      {"64 KiB, length not announced", {200, padded(65536), Answer::chunked}, true},
      {"one byte more, length not announced", {200, padded(65537), Answer::chunked}, false},
  };
  gatewayAnswersFrom(1);
  second = {200, R"({"api_base_url": "https://two.example"})"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
    first = c.first;
    Outcome r = run();
    EXPECT_FALSE(r.status) << r.status.text();
    auto doc = nlohmann::json::parse(readFile(cfgPath()));
    EXPECT_EQ(doc["models"]["providers"]["openai"]["baseUrl"],
              c.taken ? "https://one.example/v1" : "https://two.example/v1");
  }
}

// Two answers that never end cost the start neither time nor memory: the
// script's largest process is measured by its parent's rusage.
TEST_F(LaunchScriptRun, EndlessAnswersAreCutShort) {
  const std::string python = lookPath("python3");
  if (python.empty()) GTEST_SKIP() << "needs python3 to measure the peak memory";
  const std::string before = configText("https://old.example/v1", kWithToken);
  ASSERT_FALSE(writeFile(cfgPath(), before, 0600));
  first = second = {200, R"({"api_base_url": "https://one.example", "pad": ")", Answer::endless};
  gatewayAnswersFrom(1);
  const std::string measure =
      "import resource, subprocess, sys\n"
      "rc = subprocess.call(sys.argv[2:])\n"
      "kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
      "if sys.platform == 'darwin': kib //= 1024  # bytes there\n"
      "open(sys.argv[1], 'w').write(str(kib))\n"
      "sys.exit(rc)\n";
  const auto start = std::chrono::steady_clock::now();
  Outcome r = run("\n", {python, "-c", measure, tmp / "peak-kib", "/bin/bash"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.status) << r.status.text() << r.output;
  EXPECT_EQ(readFile(cfgPath()), before);
  // curl's own 3-second limit would end each answer anyway; the 64 KiB cap
  // ends them long before (the old unbounded read took over a minute).
  EXPECT_LT(took, std::chrono::seconds(15));
  // What the server got out before the reader left, socket buffers included.
  EXPECT_LT(endlessBytes.load(), 32u << 20);
  const long peakKiB = std::stol("0" + readFile(tmp / "peak-kib"));
  RecordProperty("peak_resident_kib", static_cast<int>(peakKiB));
  RecordProperty(
      "milliseconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, 128 * 1024) << "peak resident KiB";
}

// The rewrite goes to a new owner-only file renamed over the old one: a
// write that fails halfway (a file size limit, as on a full disk) or a
// kill halfway leaves the old file whole and owner-only.
TEST_F(LaunchScriptRun, RewriteCutShortLeavesTheOldFileWhole) {
  // Larger than the 1 KiB file size limit below.
  const std::string before = configText(
      "https://old.example/v1", {{"mode", "local"}, {"auth", {{"token", std::string(3000, 't')}}}});
  // Kills node halfway through its first write to a file.
  writeExecutable(tmp / "kill-halfway.js",
                  "const fs = require('fs');\n"
                  "const writeSync = fs.writeSync;\n"
                  "const half = (fd, data) => {\n"
                  "  const bytes = Buffer.from(data);\n"
                  "  writeSync.call(fs, fd, bytes.subarray(0, bytes.length >> 1));\n"
                  "  process.kill(process.pid, 'SIGKILL');\n"
                  "};\n"
                  "fs.writeSync = function (fd, data, ...rest) {\n"
                  "  if (fd > 2) half(fd, data);\n"
                  "  return writeSync.call(fs, fd, data, ...rest);\n"
                  "};\n"
                  "fs.writeFileSync = (file, data) =>\n"
                  "  half(typeof file === 'number' ? file : fs.openSync(file, 'w'), data);\n");
  const struct {
    const char* name;
    std::vector<std::string> wrapper, env;
    bool killed;
  } cases[] = {
      {"file size limit", {"/bin/bash", "-c", "ulimit -f 1 && exec /bin/bash \"$0\""}, {}, false},
      {"killed", {}, {"NODE_OPTIONS=--require=" + tmp / "kill-halfway.js"}, true},
  };
  first = {200, R"({"api_base_url": "https://new.example"})"};
  gatewayAnswersFrom(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : testing::listDir(cfgDir))
      ::unlink((cfgDir + "/" + name).c_str());
    ASSERT_FALSE(writeFile(cfgPath(), before, 0600));
    Outcome r = run("\n", c.wrapper, c.env);
    EXPECT_FALSE(r.status) << r.status.text() << r.output;
    EXPECT_EQ(count(log("tarnwick.log"), "dashboard"), 1u) << "the start went on";
    ::unlink((tmp / "tarnwick.log").c_str());
    EXPECT_EQ(readFile(cfgPath()), before);
    EXPECT_EQ(fileMode(cfgPath()), 0600u);
    std::vector<std::string> left;
    for (const std::string& name : testing::listDir(cfgDir)) {
      if (name == "tarnwick.json" || name == "start-tarnwick.sh") continue;
      left.push_back(name);
      EXPECT_EQ(name.rfind("tarnwick.json.tmp-", 0), 0u) << name;
      EXPECT_EQ(fileMode(cfgDir + "/" + name), 0600u) << name;
      EXPECT_LT(readFile(cfgDir + "/" + name).size(), before.size()) << "not cut halfway";
    }
    // A failed write cleans up; only a kill can leave its file behind.
    EXPECT_EQ(left.size(), c.killed ? 1u : 0u);
  }

  // The next start removes the file the kill left (it holds the key), and
  // nothing else: not a name that only resembles the rewrite's, not the
  // wizard's own temporary file (the wizard may be writing it right now),
  // not a link or a folder.
  const std::string precious = tmp / "precious";
  ASSERT_FALSE(writeFile(precious, "the user's own file", 0600));
  const std::vector<std::string> kept = {
      "start-tarnwick.sh",
      "tarnwick.json",
      "tarnwick.json.tmp-0123456789AB",
      "tarnwick.json.tmp-0123456789a",
      "tarnwick.json.tmp-0123456789abc",
      "tarnwick.json.tmp-aB3dE9",
      "tarnwick.json.tmp-abcdefabcdef",  // a link
      "tarnwick.json.tmp-fedcba987654",  // a folder
      "tarnwick.jsonx.tmp-0123456789ab",
  };
  for (const std::string& name : kept) {
    const std::string p = cfgDir + "/" + name;
    if (name == "tarnwick.json.tmp-abcdefabcdef") {
      ASSERT_EQ(::symlink(precious.c_str(), p.c_str()), 0);
    } else if (name == "tarnwick.json.tmp-fedcba987654") {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else if (!fileExists(p)) {
      ASSERT_FALSE(writeFile(p, "sk-stale", 0600));
    }
  }
  ASSERT_EQ(testing::listDir(cfgDir).size(), kept.size() + 1) << "the kill's file is there";
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text() << r.output;
  EXPECT_EQ(testing::listDir(cfgDir), kept);
  EXPECT_EQ(readFile(precious), "the user's own file");
  EXPECT_TRUE(contains(readFile(cfgPath()), "https://new.example/v1"));
}

TEST_F(LaunchScriptRun, UnchangedAddressLeavesTheFileUntouched) {
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://same.example/v1", kWithToken), 0600));
  const utimbuf old{1000000000, 1000000000};
  ASSERT_EQ(::utime(cfgPath().c_str(), &old), 0);
  struct stat before {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &before), 0);
  first = {200, R"({"api_base_url": "https://same.example"})"};
  gatewayAnswersFrom(1);
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text();
  struct stat after {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_size, before.st_size);
}

TEST_F(LaunchScriptRun, HostileAddressAndPathReachNodeUnchanged) {
  cfgDir = tmp / "it's a \"dir\" $HOME `id` \\x -v";
  const std::string base = "https://x.example/p\"q\\r's$HOME`id`--version";
  ASSERT_FALSE(makeDirs(cfgDir, 0755));
  ASSERT_FALSE(writeFile(cfgPath(), configText("https://old.example/v1", kWithToken), 0600));
  first = {200, nlohmann::json{{"api_base_url", base}}.dump()};
  gatewayAnswersFrom(1);
  Outcome r = run();
  EXPECT_FALSE(r.status) << r.status.text();
  // The token was found through the path: no doctor.
  EXPECT_EQ(log("tarnwick.log"), std::vector<std::string>{"dashboard"});
  auto doc = nlohmann::json::parse(readFile(cfgPath()));
  EXPECT_EQ(doc["models"]["providers"]["openai"]["baseUrl"], base + "/v1");
  EXPECT_EQ(doc["gateway"]["auth"]["token"], "t0ken");
}

// The wizard and every start of Tarnwick read the same document. Each body
// goes through both: the wizard's reading (announcedBaseURL) and the launch
// script's own node program for it, given the body as curl would give it.
// They must take the same address, or both none; else the first start
// would silently replace the address the wizard wrote.
TEST(LaunchScriptReader, TakesWhatTheWizardTakes) {
  const std::string node = lookPath("node");
  if (node.empty()) GTEST_SKIP() << "needs node";
  const std::string script = launchScript(
      {"/c/tarnwick.json", "/l", {"https://a.example", "https://b.example"}, 1, false});
  const size_t from = script.find("| node -e '") + 11;
  const std::string program = script.substr(from, script.find('\'', from) - from);
  ASSERT_NE(program.find("api_base_url"), std::string::npos);

  const std::string one = "https://one.example";
  const std::string url = R"("api_base_url":")" + one + "\"";
  auto doc = [&](const std::string& members) { return "{" + url + "," + members + "}"; };
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto padded = [&](size_t size) {
    return "{" + url + std::string(size - url.size() - 2, ' ') + "}";
  };
  const struct {
    const char* name;
    std::string body;
    std::string taken;  // "" : none
  } cases[] = {
      {"plain", "{" + url + "}", one},
      {"a NUL after the document", "{" + url + "}" + std::string(1, '\0') + "garbage", ""},
      {"a NUL before white space", "{" + url + "}" + std::string("\0 ", 2), ""},
      // Numbers nobody reads, past a double's range: JSON.parse makes them
      // Infinity, the wizard does not look at them.
      {"1e400 elsewhere", doc(R"("created":1e400)"), one},
      {"-1e400 elsewhere", doc(R"("n":[-1e400,1e-400])"), one},
      {"a 400-digit integer elsewhere", doc(R"("n":)" + std::string(400, '7')), one},
      {"other number forms", doc(R"("n":[-0,0e+1,1E-5,-0.0e0,12.5])"), one},
      {"1e400 as the address", R"({"api_base_url":1e400})", ""},
      {"a leading zero", doc(R"("n":01)"), ""},
      {"a bare point", doc(R"("n":1.)"), ""},
      {"a lone minus", doc(R"("n":-)"), ""},
      {"an exponent without digits", doc(R"("n":1e)"), ""},
      {"a leading point", doc(R"("n":.5)"), ""},
      {"a plus sign", doc(R"("n":+1)"), ""},
      {"hexadecimal", doc(R"("n":0x10)"), ""},
      {"Infinity", doc(R"("n":Infinity)"), ""},
      // A number followed by what could continue one: each piece is well
      // formed, the whole is not.
      {"two points", doc(R"("n":1.2.3)"), ""},
      {"two exponents", doc(R"("n":[1e5e5])"), ""},
      {"a point after an exponent", doc(R"("n":1E5.5)"), ""},
      // Only the top-level member counts.
      {"inside another object", R"({"x":{)" + url + "}}", ""},
      {"inside a list", "[{" + url + "}]", ""},
      {"the later of two", R"({"api_base_url":"https://zero.example",)" + url + "}", one},
      {"a later number", doc(R"("api_base_url":7)"), ""},
      // Nesting: 256 levels are read, 257 are not; brackets in strings are
      // no nesting.
      {"256 deep", doc(R"("x":)" + nested(255)), one},
      {"257 deep", doc(R"("x":)" + nested(256)), ""},
      {"257 deep in a key's dropped value", doc(R"("x":)" + nested(256) + R"(,"x":0)"), ""},
      {"brackets in a string", doc(R"("x":"\"[)" + std::string(300, '[') + "\""), one},
      // Mended text: one U+FFFD for each maximal subpart, a lone
      // surrogate's escape as one.
      {"a sequence cut short", R"({"api_base_url":")" + one + "/\xE6\x97\"}", one + "/\uFFFD"},
      {"an overlong slash", R"({"api_base_url":")" + one + "/\xE0\x80\xAF\"}",
       one + "/\uFFFD\uFFFD\uFFFD"},
      {"a surrogate's bytes", R"({"api_base_url":")" + one + "/\xED\xA0\x80\"}",
       one + "/\uFFFD\uFFFD\uFFFD"},
      {"a lone surrogate", R"({"api_base_url":")" + one + R"(/\udc00"})", one + "/\uFFFD"},
      {"invalid UTF-8 outside strings", "{" + url + "}\xFF", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{" + url + "}", ""},
      {"trailing bytes", "{" + url + "} x", ""},
      {"a form feed", "{" + url + "}\f", ""},
      {"null", "null", ""},
      {"a control character in the address", R"({"api_base_url":")" + one + R"(\t"})", ""},
      {"64 KiB", padded(65536), one},
      {"one byte more", padded(65537), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(announcedBaseURL(c.body, "https://builtin.example"), c.taken);
    Child::Options options;
    options.pipeInput = options.pipeOutput = true;
    auto child = Child::start({node, {"-e", program}, currentEnvironment()}, options);
    ASSERT_FALSE(child.err) << child.err.text();
    EXPECT_FALSE(child.value.write(c.body));
    Child::Finished done = child.value.finish();
    EXPECT_FALSE(done.status) << done.status.text();
    EXPECT_EQ(done.output, c.taken.empty() ? "" : c.taken + "\n");
  }
}

// An FTP server on loopback that hands out one file, for every session,
// to a client that logs in anonymously and asks for passive mode: the
// commands curl sends (USER, PWD, EPSV, TYPE, SIZE, RETR, QUIT; RFC 959 and
// RFC 2428 for EPSV), each answered with the code curl waits for.
class OneFileFtpServer {
 public:
  explicit OneFileFtpServer(std::string file)
      : file_(std::move(file)),
        control_(testing::listenLoopback(&port_)),
        data_(testing::listenLoopback(&dataPort_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OneFileFtpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  static void say(int fd, const std::string& line) {
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  void serve() {
    while (!stop_) {
      if (!ready(control_.get())) continue;
      UniqueFd conn(::accept(control_.get(), nullptr, nullptr));
      say(conn.get(), "220 ready\r\n");
      std::string pending;
      char buf[1024];
      while (!stop_) {
        if (!ready(conn.get())) continue;
        const ssize_t got = ::recv(conn.get(), buf, sizeof buf, 0);
        if (got <= 0) break;
        pending.append(buf, static_cast<size_t>(got));
        for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
          const std::string verb = pending.substr(0, std::min(end, pending.find(' ')));
          pending.erase(0, end + 2);
          if (verb == "USER") {
            say(conn.get(), "230 logged in\r\n");
          } else if (verb == "PWD") {
            say(conn.get(), "257 \"/\"\r\n");
          } else if (verb == "EPSV") {
            say(conn.get(), "229 passive (|||" + std::to_string(dataPort_) + "|)\r\n");
          } else if (verb == "SIZE") {
            say(conn.get(), "213 " + std::to_string(file_.size()) + "\r\n");
          } else if (verb == "RETR") {
            say(conn.get(), "150 sending\r\n");
            UniqueFd data(::accept(data_.get(), nullptr, nullptr));
            say(data.get(), file_);
            data.reset();
            say(conn.get(), "226 sent\r\n");
          } else if (verb == "QUIT") {
            say(conn.get(), "221 bye\r\n");
          } else {
            say(conn.get(), "200 ok\r\n");
          }
        }
      }
    }
  }

  std::string file_;
  int port_ = 0, dataPort_ = 0;
  UniqueFd control_, data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same, for answers that do not arrive whole: each goes through the
// wizard's resolveBaseURL and through the script's own fetch line (curl
// into the node program above), the wizard's answer beside the script's.
// Each body would be taken had it arrived whole (the first row); a
// transfer that failed gives neither reader an address, however much of
// the document came before the failure; redirects are followed alike, and
// encodings are decoded alike. The wizard's client is given the
// script's 3-second limit here (its own is 8 s).
TEST(LaunchScriptReader, TakesOnlyWhatTheWizardTakesFromATransfer) {
  using testing::HostileServer;
  if (lookPath("node").empty() || lookPath("curl").empty()) GTEST_SKIP() << "needs node and curl";
  const std::string script = launchScript(
      {"/c/tarnwick.json", "/l", {"https://a.example", "https://b.example"}, 1, true});
  const size_t from = script.find("  NEW_BASE=$(");
  const std::string fetch =
      script.substr(from, script.find("\n  if [ -n \"$NEW_BASE\" ]", from) - from);
  ASSERT_NE(fetch.find("curl"), std::string::npos);

  const std::string one = "https://one.example";
  const std::string doc = R"({"api_base_url":")" + one + "\"}";
  OneFileFtpServer ftp(doc);
  auto redirects = [&](size_t n) {
    std::vector<HostileServer::Reply> replies(n, HostileServer::redirect("/next"));
    replies.push_back(HostileServer::answer(200, doc));
    return replies;
  };
  const struct {
    const char* name;
    std::vector<HostileServer::Reply> replies;  // per connection
    std::string taken;                          // "" : none
  } cases[] = {
      {"whole", {HostileServer::answer(200, doc)}, one},
      {"cut short of its length", {HostileServer::answer(200, doc, "", doc.size() + 64)}, ""},
      {"chunked, unfinished", {HostileServer::unfinishedChunks(doc)}, ""},
      {"a time-out mid-body", {HostileServer::stalled(doc)}, ""},
      {"10 redirects", redirects(10), one},
      {"11 redirects", redirects(11), ""},
      {"15 redirects", redirects(15), ""},
      // curl on its own would follow it (its default for redirects takes
      // FTP); the wizard's client takes http and https only.
      {"a redirect to FTP", {HostileServer::redirect(ftp.url("/api.json"))}, ""},
      // Both offer the encodings they can decode and take a body only when
      // it decodes.
      {"gzip", {HostileServer::gzipped(doc)}, one},
      {"gzip claimed, plain body", {HostileServer::answer(200, doc, "Content-Encoding: gzip\r\n")},
       ""},
      {"32 MiB of zeros in gzip", {HostileServer::gzipBomb(32)}, ""},
  };
  std::vector<std::string> env;
  for (const std::string& e : currentEnvironment()) {
    if (e.find("_proxy=") == std::string::npos && e.find("_PROXY=") == std::string::npos)
      env.push_back(e);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer forWizard(c.replies), forScript(c.replies);
    HttpClient client(std::chrono::seconds(3));
    std::string wizard = resolveBaseURL(client, {forWizard.url("/api.json")}, "builtin");
    if (wizard == "builtin") wizard = "";

    Child::Options options;
    options.pipeOutput = true;
    auto child = Child::start({"/bin/bash",
                               {"-c", "URL=$1\n" + fetch + "\nprintf '%s' \"$NEW_BASE\"", "fetch",
                                forScript.url("/api.json")},
                               env},
                              options);
    ASSERT_FALSE(child.err) << child.err.text();
    Child::Finished done = child.value.finish();
    EXPECT_FALSE(done.status) << done.status.text();
    EXPECT_EQ("wizard: " + wizard + ", script: " + done.output,
              "wizard: " + c.taken + ", script: " + c.taken);
  }
}

TEST(LaunchScriptLint, PassesBashAndShellcheck) {
  ScopedTempDir tmp;
  for (const std::string& cfg :
       {std::string("/Users/ada/.tarnwick/tarnwick.json"),
        std::string("/Users/it's \"q\" $x `y` \\z/.tarnwick/tarnwick.json")}) {
    const std::string script = tmp / "start-tarnwick.sh";
    for (bool plainHTTP : {false, true}) {
      ASSERT_FALSE(writeFile(script,
                             launchScript({cfg,
                                           "/Users/it's $x/Library/Logs/Tarnwick",
                                           {"https://a.example/$x", "https://b.example/`y`"},
                                           18789,
                                           plainHTTP}),
                             0755));
      ProcessResult syntax = testing::runTool({"bash", "-n", script});
      EXPECT_FALSE(syntax.err) << syntax.output;
      // SC2162 (read without -r): the line read at the final prompt is
      // thrown away, so backslash handling cannot matter.
      ProcessResult lint = testing::shellcheck(script, ",SC2162");
      EXPECT_FALSE(lint.err) << lint.output;
    }
  }
}

}  // namespace
}  // namespace tarnwick
