#include "platform/dialog_osascript.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "platform/process.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeExecutable;
using Clock = std::chrono::steady_clock;

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find('\0', i);
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) break;  // a line cut short at the end
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The parameter object a generated script carries on its "var P = " line.
nlohmann::json paramsOf(const std::string& script) {
  const std::string marker = "\nvar P = ";
  size_t at = script.find(marker);
  if (at == std::string::npos) return nullptr;
  at += marker.size();
  size_t end = script.find(";\n", at);
  return nlohmann::json::parse(script.substr(at, end - at));
}

// Texts that break naive quoting: quotes, backslashes, line breaks, the
// JavaScript line terminators U+2028/U+2029, a NUL, Chinese and an emoji.
const std::string kNasty =
    "他说：\"不要\"\n'单引号' C:\\new\\t\r\n</script> \xE2\x80\xA8|\xE2\x80\xA9 "
    "${x} \\u0041 😀" +
    std::string(1, '\0') + "end";

std::vector<std::pair<std::string, std::string>> everyScript() {
  return {
      {"question", osascriptQuestionScript({kNasty, kNasty, kNasty, kNasty, Icon::question})},
      {"information", osascriptMessageScript({kNasty, kNasty, "", Icon::warning}, false)},
      {"error", osascriptMessageScript({kNasty, kNasty, kNasty, Icon::none}, true)},
      {"entry", osascriptEntryScript({kNasty, kNasty, true})},
      {"list", osascriptListScript({kNasty, {kNasty, "-x", "gpt-4o"}, kNasty})},
      {"progress", osascriptProgressScript(kNasty)},
  };
}

TEST(OsascriptScriptsTest, EveryScriptIsValidJavaScriptAndPureASCII) {
  const std::string node = lookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: cannot check the generated scripts";
  ScopedTempDir dir;
  for (const auto& [kind, script] : everyScript()) {
    SCOPED_TRACE(kind);
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << "non-ASCII byte in the script";
    const std::string file = dir / (kind + ".js");
    testing::writeExecutable(file, script);
    ProcessResult checked =
        runProcess({node, {"--check", file}, currentEnvironment()}, Capture::combined);
    EXPECT_FALSE(checked.err) << checked.output << "\n" << script;
  }
}

TEST(OsascriptScriptsTest, TextsRoundTripThroughTheParameters) {
  using nlohmann::json;
  struct Case {
    const char* kind;
    std::string script;
    json want;
  };
  const std::vector<Case> cases = {
      {"question",
       osascriptQuestionScript({kNasty, "标题", "开始配置", "取消", Icon::information}),
       {{"text", kNasty},
        {"title", "标题"},
        {"okLabel", "开始配置"},
        {"cancelLabel", "取消"},
        {"icon", "note"}}},
      {"question, question icon and no labels",
       osascriptQuestionScript({"x", "t", "", "", Icon::question}),
       {{"text", "x"},
        {"title", "t"},
        {"okLabel", "OK"},
        {"cancelLabel", "Cancel"},
        {"icon", "note"}}},
      {"information without label",
       osascriptMessageScript({kNasty, "t", "", Icon::warning}, false),
       {{"text", kNasty}, {"title", "t"}, {"okLabel", "OK"}, {"icon", "caution"}}},
      {"information with label",
       osascriptMessageScript({"好", "t", "完成", Icon::none}, false),
       {{"text", "好"}, {"title", "t"}, {"okLabel", "完成"}, {"icon", nullptr}}},
      {"error",
       osascriptMessageScript({"坏", "t", "", Icon::error}, true),
       {{"text", "坏"}, {"title", "t"}, {"okLabel", "OK"}, {"icon", "stop"}}},
      {"hidden entry",
       osascriptEntryScript({kNasty, "t", true}),
       {{"prompt", kNasty}, {"title", "t"}, {"hidden", true}}},
      {"visible entry",
       osascriptEntryScript({"p", "t", false}),
       {{"prompt", "p"}, {"title", "t"}, {"hidden", false}}},
      {"list",
       osascriptListScript({kNasty, {kNasty, "-x", ""}, "t"}),
       {{"prompt", kNasty}, {"title", "t"}, {"items", {kNasty, "-x", ""}}}},
      {"progress", osascriptProgressScript(kNasty), {{"title", kNasty}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(paramsOf(c.script), c.want);
  }
}

TEST(OsascriptScriptsTest, ProgressLinesAreOneASCIILineEach) {
  const std::string line = osascriptProgressLine(kNasty);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  for (unsigned char c : line) EXPECT_LT(c, 0x80);
  EXPECT_EQ(nlohmann::json::parse(line).get<std::string>(), kNasty);
}

// Runs each script under stand-ins for JXA's globals (tests/data/
// jxa_harness.js) to check what it asks of the dialog commands and how it
// maps their answers to its output and exit code.
TEST(OsascriptScriptsTest, ScriptsBehaveUnderStandInJXA) {
  using nlohmann::json;
  const std::string node = lookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: cannot run the generated scripts";
  const json activate = json::array({"activate"});
  const json cancel = {{"throws", {{"errorNumber", -128}, {"message", "User canceled."}}}};
  const json noGUI = {
      {"throws", {{"errorNumber", -1713}, {"message", "No user interaction allowed."}}}};
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  const std::vector<std::string> items = {"a", "b\nc", nfc};
  const std::string question =
      osascriptQuestionScript({kNasty, "标题", "开始配置", "取消", Icon::information});
  const std::string list = osascriptListScript({"选择", items, "t"});
  const json listCall = {
      "chooseFromList",
      items,
      {{"withTitle", "t"}, {"withPrompt", "选择"}, {"emptySelectionAllowed", true}}};
  struct Case {
    const char* name;
    std::string script;
    json scenario;
    int exit;
    json returned;  // null: none
    json calls;
    const char* logged;  // part of the console output, "" for none
  };
  const json questionCall = {"displayDialog",
                             kNasty,
                             {{"withTitle", "标题"},
                              {"buttons", {"取消", "开始配置"}},
                              {"defaultButton", 2},
                              {"cancelButton", 1},
                              {"withIcon", "note"}}};
  const std::vector<Case> cases = {
      {"question accepted", question, json::object(), 0, "", {activate, questionCall}, ""},
      {"question cancelled", question, cancel, 3, nullptr, {activate, questionCall}, ""},
      {"question cannot show",
       question,
       noGUI,
       2,
       nullptr,
       {activate, questionCall},
       "No user interaction allowed. (-1713)"},
      {"question without icon",
       osascriptQuestionScript({"x", "t", "是", "否", Icon::none}),
       json::object(),
       0,
       "",
       {activate,
        {"displayDialog",
         "x",
         {{"withTitle", "t"},
          {"buttons", {"否", "是"}},
          {"defaultButton", 2},
          {"cancelButton", 1}}}},
       ""},
      {"information",
       osascriptMessageScript({"i", "t", "", Icon::warning}, false),
       json::object(),
       0,
       "",
       {activate,
        {"displayDialog",
         "i",
         {{"withTitle", "t"}, {"buttons", {"OK"}}, {"defaultButton", 1}, {"withIcon", "caution"}}}},
       ""},
      {"error",
       osascriptMessageScript({"e", "t", "好", Icon::error}, true),
       json::object(),
       0,
       "",
       {activate,
        {"displayDialog",
         "e",
         {{"withTitle", "t"}, {"buttons", {"好"}}, {"defaultButton", 1}, {"withIcon", "stop"}}}},
       ""},
      {"hidden entry",
       osascriptEntryScript({"API Key：", "t", true}),
       {{"reply", {{"textReturned", "sk-1 \"x\""}, {"buttonReturned", "OK"}}}},
       0,
       "sk-1 \"x\"",
       {activate,
        {"displayDialog",
         "API Key：",
         {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", true}}}},
       ""},
      {"entry cancelled",
       osascriptEntryScript({"p", "t", false}),
       cancel,
       3,
       nullptr,
       {activate,
        {"displayDialog",
         "p",
         {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", false}}}},
       ""},
      {"list choice", list, {{"choice", {"b\nc"}}}, 0, "1", {activate, listCall}, ""},
      {"list choice in another normal form",
       list,
       {{"choice", {nfd}}},
       0,
       "2",
       {activate, listCall},
       ""},
      {"list with nothing chosen",
       list,
       {{"choice", json::array()}},
       0,
       "",
       {activate, listCall},
       ""},
      {"list cancelled", list, {{"choice", false}}, 3, nullptr, {activate, listCall}, ""},
      {"list answer not offered",
       list,
       {{"choice", {"zzz"}}},
       2,
       nullptr,
       {activate, listCall},
       "chosen item not in the list"},
  };
  ScopedTempDir dir;
  const std::string harness = std::string(TARNWICK_TEST_DATA_DIR) + "/jxa_harness.js";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "script.js";
    writeExecutable(file, c.script);
    ProcessResult r = runProcess({node, {harness, file, c.scenario.dump()}, currentEnvironment()},
                                 Capture::combined);
    ASSERT_FALSE(r.err) << r.output;
    json got = json::parse(r.output);
    EXPECT_FALSE(got.contains("uncaught")) << got["uncaught"];
    EXPECT_EQ(got["exit"], c.exit);
    EXPECT_EQ(got.value("returned", json()), c.returned);
    EXPECT_EQ(got["calls"], c.calls);
    EXPECT_EQ(got["standardAdditions"], true);
    const std::string logs = got["logs"].dump();
    if (*c.logged) {
      EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
    } else {
      EXPECT_EQ(got["logs"], json::array());
    }
  }
}

// The progress panel under recording stand-ins for Cocoa: each complete
// line replaces the label (only the newest of several read together), a
// line split across reads waits for its end, end of input takes the panel
// down and ends the script with status 0.
TEST(OsascriptScriptsTest, ProgressPanelFollowsItsInputLines) {
  using nlohmann::json;
  const std::string node = lookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: cannot run the generated scripts";
  const std::string a = osascriptProgressLine("剩余 898 秒");
  const std::string b = osascriptProgressLine(kNasty);
  const std::string c = osascriptProgressLine("第三\n行");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> shown;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"one line per read", {a, b, ""}, {"剩余 898 秒", kNasty}, true},
      {"several lines in one read", {a + b + c, ""}, {"第三\n行"}, true},
      {"a line split across reads",
       {a + b.substr(0, 5), b.substr(5), c.substr(0, 3), ""},
       {"剩余 898 秒", kNasty},
       true},
      {"still running", {a}, {"剩余 898 秒"}, false},
  };
  ScopedTempDir dir;
  const std::string file = dir / "progress.js";
  writeExecutable(file, osascriptProgressScript("正在安装 \"Tarnwick\""));
  const std::string harness = std::string(TARNWICK_TEST_DATA_DIR) + "/jxa_harness.js";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json scenario = {{"chunks", k.chunks}};
    ProcessResult r = runProcess({node, {harness, file, scenario.dump()}, currentEnvironment()},
                                 Capture::combined);
    ASSERT_FALSE(r.err) << r.output;
    json got = json::parse(r.output);
    EXPECT_FALSE(got.contains("uncaught")) << got["uncaught"];
    EXPECT_EQ(got["logs"], json::array());
    EXPECT_EQ(got["title"], json::array({"正在安装 \"Tarnwick\""}));
    EXPECT_EQ(got["shown"], json(k.shown));
    EXPECT_EQ(got["hidden"], k.ended);
    EXPECT_EQ(got["exit"], 0);
  }
}

// A stand-in osascript that records its arguments and standard input and
// answers with `answer` (bash).
class FakeOsascript {
 public:
  explicit FakeOsascript(const std::string& answer = "exit 0") {
    writeExecutable(path(),
                    "#!/bin/bash\n"
                    "d='" +
                        dir_.path() +
                        "'\n"
                        "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
                        "cat > \"$d/stdin\"\n" +
                        answer + "\n");
  }
  std::string path() const { return dir_ / "osascript"; }
  std::vector<std::string> argv() const { return splitNul(readFile(dir_ / "argv")); }
  std::string script() const { return readFile(dir_ / "stdin"); }

 private:
  ScopedTempDir dir_;
};

TEST(OsascriptDialogsTest, ScriptsGoOnStandardInput) {
  FakeOsascript osascript;
  auto dialogs = makeOsascriptDialogs(osascript.path());
  ASSERT_FALSE(dialogs->question({kNasty, "标题", "开始配置", "取消", Icon::information}));
  EXPECT_EQ(osascript.argv(), (std::vector<std::string>{"-l", "JavaScript"}));
  const std::string script = osascript.script();
  EXPECT_EQ(script,
            osascriptQuestionScript({kNasty, "标题", "开始配置", "取消", Icon::information}));
  EXPECT_NE(script.find("var app = Application.currentApplication();\n"
                        "    app.includeStandardAdditions = true;\n    app.activate();"),
            std::string::npos);
  EXPECT_NE(script.find("defaultButton: 2, cancelButton: 1"), std::string::npos);
}

TEST(OsascriptDialogsTest, AnswersBecomeResults) {
  struct Case {
    const char* answer;
    const char* entry;  // what entry() gives, or nullptr for an error
    const char* list;   // what list() gives over {"a", "b\nc"}, or nullptr
    const char* inError;
  };
  const std::vector<Case> cases = {
      {"printf '1\\n'", "1", "b\nc", ""},
      {"printf '0\\n'", "0", "a", ""},
      {"printf '\\n'", "", "", ""},  // a list confirmed with nothing chosen
      {"exit 0", "", "", ""},
      {"printf '7\\n'", "7", nullptr, "unexpected choice \"7\""},
      {"printf 'sk-key\\n'", "sk-key", nullptr, "unexpected choice"},
      {"exit 3", nullptr, nullptr, kDialogCanceled},
      {"echo 'osascript[310:4411] warning: scripting addition' >&2; exit 3", nullptr, nullptr,
       kDialogCanceled},
      // Status 1 is osascript's own failure, with or without a message.
      {"exit 1", nullptr, nullptr, "osascript failed: exit status 1"},
      {"echo 'execution error: No user interaction allowed. (-1713)' >&2; exit 1", nullptr, nullptr,
       "exit status 1: execution error: No user interaction allowed. (-1713)"},
      {"echo 'Error: boom (-2700)' >&2; exit 2", nullptr, nullptr, "exit status 2: Error: boom (-2700)"},
      {"kill -TERM $$", nullptr, nullptr, "osascript failed: signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeOsascript osascript(c.answer);
    auto dialogs = makeOsascriptDialogs(osascript.path());
    auto entered = dialogs->entry({"API Key", "t", true});
    auto chosen = dialogs->list({"p", {"a", "b\nc"}, "t"});
    for (auto [got, want] : {std::pair{&entered, c.entry}, std::pair{&chosen, c.list}}) {
      if (want) {
        EXPECT_FALSE(got->err) << got->err.text();
        EXPECT_EQ(got->value, want);
      } else {
        ASSERT_TRUE(got->err);
        EXPECT_NE(got->err.text().find(c.inError), std::string::npos) << got->err.text();
        if (std::string(c.inError) != kDialogCanceled) {
          EXPECT_NE(got->err.text(), kDialogCanceled);
        }
      }
    }
    Error asked = dialogs->question({"q", "t", "好", "不", Icon::none});
    EXPECT_EQ(asked ? asked.text() : "", c.entry ? "" : entered.err.text());
  }
}

TEST(OsascriptDialogsTest, MissingOsascriptIsAnError) {
  auto dialogs = makeOsascriptDialogs("/nonexistent/osascript");
  Error err = dialogs->question({"q", "t", "好", "不", Icon::none});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text(), kDialogCanceled);
  EXPECT_TRUE(dialogs->progress("p").err);
}

TEST(OsascriptDialogsTest, ProgressTextsArriveAsJSONLinesAndCloseWaits) {
  ScopedTempDir dir;
  const std::string path = dir / "osascript";
  writeExecutable(path,
                  "#!/bin/bash\n"
                  "printf '%s\\0' \"$@\" > '" +
                      dir / "argv" +
                      "'\n"
                      "cat > '" +
                      dir / "lines" +
                      "'\n"
                      "sleep 0.3\n"
                      "touch '" +
                      dir / "exited" + "'\n");
  auto progress = makeOsascriptDialogs(path)->progress("正在安装 Tarnwick");
  ASSERT_FALSE(progress.err) << progress.err.text();
  progress.value->setText("剩余 598 秒");
  progress.value->setText(kNasty);
  progress.value->close();
  EXPECT_EQ(::access((dir / "exited").c_str(), F_OK), 0)
      << "close() returned before osascript exited";
  EXPECT_EQ(splitNul(readFile(dir / "argv")),
            (std::vector<std::string>{"-l", "JavaScript", "-e",
                                      osascriptProgressScript("正在安装 Tarnwick")}));
  EXPECT_EQ(readFile(dir / "lines"),
            osascriptProgressLine("剩余 598 秒") + osascriptProgressLine(kNasty));
}

// Panels that misbehave: one reads its input but does not end at its end
// (a read re-armed forever), one never reads and ignores SIGTERM. Texts
// never wait on them (a full pipe drops them), and close() ends each
// within its bound: about 2 s for end of input, 1 s after SIGTERM, then
// SIGKILL; the process is gone afterwards.
TEST(OsascriptDialogsTest, APanelThatDoesNotEndIsClosedWithinTheBound) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"ignores end of input", "cat > \"$d/lines\"; exec sleep 60"},
      {"never reads, ignores SIGTERM", "trap '' TERM; exec sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    writeExecutable(dir / "osascript", "#!/bin/bash\nd='" + dir.path() + "'\necho $$ > \"$d/pid\"\n" + c.body + "\n");
    auto progress = makeOsascriptDialogs(dir / "osascript")->progress("t");
    ASSERT_FALSE(progress.err) << progress.err.text();
    const auto start = Clock::now();
    for (int i = 0; i < 5000; ++i) progress.value->setText("剩余 " + std::to_string(i) + " 秒");
    progress.value->close();
    const double took = secondsSince(start);
    EXPECT_LT(took, 4.0) << "5000 texts and close() took " << took << " s";

    const std::string pid = readFile(dir / "pid");
    ASSERT_FALSE(pid.empty());
    errno = 0;
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the panel's process is still there";
    EXPECT_EQ(errno, ESRCH);
    for (const std::string& line : lines(readFile(dir / "lines"))) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << "lines were mixed: " << line;
    }
  }
}

// A panel that stops reading for a while: texts that find the pipe full
// are dropped rather than waited for, lines never mix, and once the panel
// reads again the newest text gets through.
TEST(OsascriptDialogsTest, TextsForAFullPipeAreDroppedAndTheNewestGetsThrough) {
  ScopedTempDir dir;
  const std::string go = dir / "go", got = dir / "lines";
  writeExecutable(dir / "osascript", "#!/bin/bash\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexec cat > '" + got + "'\n");
  auto progress = makeOsascriptDialogs(dir / "osascript")->progress("t");
  ASSERT_FALSE(progress.err) << progress.err.text();
  const int sent = 20000;  // far more than a pipe holds
  for (int i = 0; i < sent; ++i) progress.value->setText("剩余 " + std::to_string(i) + " 秒（超时前）");
  writeExecutable(go, "");
  const std::string last = "最后一条";
  for (int i = 0; i < 500 && readFile(got).find(osascriptProgressLine(last)) == std::string::npos; ++i) {
    progress.value->setText(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  progress.value->close();
  const std::vector<std::string> read = lines(readFile(got));
  ASSERT_FALSE(read.empty());
  EXPECT_LT(read.size(), static_cast<size_t>(sent)) << "nothing was dropped: the pipe never filled";
  for (const std::string& line : read) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << "lines were mixed: " << line;
  }
  EXPECT_EQ(nlohmann::json::parse(read.back()).get<std::string>(), last);
}

}  // namespace
}  // namespace tarnwick
