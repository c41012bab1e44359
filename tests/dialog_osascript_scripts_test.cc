// The JavaScript the macOS dialogs run, checked where there is no Mac: it
// parses (node --check), no text can change it, and under the stand-ins of
// tests/data/jxa_harness.js it asks the dialog commands and Cocoa for the
// right things and maps their answers to its output and exit status.
//
// What the Cocoa stand-ins model, and where it comes from:
// - An NSPanel starts with hidesOnDeactivate true and leaves the screen
//   when its application is not active: "The default value for NSWindow is
//   false; the default value for NSPanel is true"
//   (developer.apple.com/documentation/appkit/nswindow/hidesondeactivate;
//   "How Panels Work", Window Programming Guide). The wizard opens Terminal
//   right after the panel, so the stand-in deactivates osascript at once.
// - Activating osascript takes the keyboard from Terminal, where the user
//   may type a password: activateIgnoringOtherApps (deprecated; no effect
//   from macOS 14, per its availability and public code such as Go's
//   shiny driver), activate, and NSApplication's run, which calls
//   finishLaunching, which "Activates the app"
//   (developer.apple.com/documentation/appkit/nsapplication/finishlaunching()).
//   makeKeyAndOrderFront takes the key window; orderFrontRegardless shows
//   a window "even if its application isn't active, without changing
//   either the key window or the main window".
// - NSTextField labelWithString "doesn't wrap"; wrappingLabelWithString is
//   "a multiline static label with selectable text".
// - The bridge hands NSInteger values back in a form that strict equality
//   with a number misses: public JXA code coerces them with Number() ("JXA
//   returns this enum as a string"), and public JXA standard-input readers
//   test Number(data.length) === 0. End of input on NSFileHandle is a
//   zero-length read, and a read armed again after it ends the same way.
// - ObjC.registerSubclass has hung osascript on a recent macOS
//   (github.com/PeonPing/peon-ping/issues/589), so its use is reported.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "platform/dialog_osascript.h"
#include "platform/process.h"
#include "support/jxa.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using testing::runJxa;
using testing::ScopedTempDir;
using testing::writeExecutable;

// The parameter object on a generated script's first line, "var P = ...;".
json paramsOf(const std::string& script) {
  const std::string head = "var P = ";
  size_t end = script.find(";\n");
  if (script.compare(0, head.size(), head) != 0 || end == std::string::npos) return nullptr;
  return json::parse(script.substr(head.size(), end - head.size()));
}

// Everything after the parameters: the code.
std::string codeOf(const std::string& script) { return script.substr(script.find(";\n")); }

std::string requireNode() {
  std::string node = lookPath("node");
  if (node.empty()) ADD_FAILURE() << "node is not installed (scripts/install-deps)";
  return node;
}

bool parses(const std::string& node, const std::string& script, std::string* why) {
  ScopedTempDir dir;
  writeExecutable(dir / "s.js", script);
  ProcessResult r = runProcess({node, {"--check", dir / "s.js"}, currentEnvironment()}, Capture::combined);
  *why = r.output;
  return !r.err;
}

// Texts that break naive quoting or a second pass over the script: the
// placeholders an assembler might search for, quotes, backslashes, line
// breaks, the JavaScript line terminators U+2028/U+2029, a NUL, a closing
// script tag, comment and template syntax, Chinese and an emoji.
const std::string kNasty =
    "他说：\"不要\"\n'单引号' C:\\new\\t\r\n</script> \xE2\x80\xA8|\xE2\x80\xA9 "
    "${x} \\u0041 */ // %PARAMS% %BODY% 😀" +
    std::string(1, '\0') + "end";
// Bytes that are not UTF-8 arrive as U+FFFD.
const std::string kInvalid = "a\xFF\xFE b\xE4\xB8 %BODY%";

struct Kind {
  const char* name;
  std::string (*make)(const std::string& text);
};

std::vector<Kind> everyKind() {
  return {
      {"question", [](const std::string& t) { return osascriptQuestionScript({t, t, t, t, Icon::question}); }},
      {"information", [](const std::string& t) { return osascriptMessageScript({t, t, t, Icon::warning}, false); }},
      {"error", [](const std::string& t) { return osascriptMessageScript({t, t, "", Icon::none}, true); }},
      {"entry", [](const std::string& t) { return osascriptEntryScript({t, t, true}); }},
      {"list", [](const std::string& t) { return osascriptListScript({t, {t, "-x", t + "2"}, t}); }},
      {"progress", [](const std::string& t) { return osascriptProgressScript(t); }},
  };
}

// What a text looks like after the trip through the parameters.
std::string arrived(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', true, json::error_handler_t::replace)).get<std::string>();
}

TEST(OsascriptScriptsTest, NoTextChangesTheCode) {
  const std::string node = requireNode();
  if (node.empty()) return;
  for (const Kind& kind : everyKind()) {
    const std::string plain = kind.make("x");
    for (const std::string& text : {kNasty, kInvalid, std::string("%PARAMS%"), std::string("%BODY%")}) {
      SCOPED_TRACE(std::string(kind.name) + " with " + quote(text));
      const std::string script = kind.make(text);
      for (unsigned char c : script) ASSERT_LT(c, 0x80) << "non-ASCII byte in the script";
      EXPECT_EQ(codeOf(script), codeOf(plain));
      std::string why;
      EXPECT_TRUE(parses(node, script, &why)) << why << "\n" << script;

      // The text reaches the dialog command as it was (or with U+FFFD).
      const std::string want = arrived(text);
      if (std::string(kind.name) == "progress") {
        json got = runJxa(node, script, {{"chunks", {""}}});
        EXPECT_EQ(got["cocoa"]["panel"]["title"], want) << got.dump();
        EXPECT_EQ(got["exit"], 0) << got.dump();
        continue;
      }
      json got = runJxa(node, script, {{"choice", json::array()}});
      ASSERT_FALSE(got.contains("harnessFailed")) << got.dump();
      EXPECT_EQ(got["exit"], 0) << got.dump();
      ASSERT_EQ(got["calls"].size(), 2u) << got.dump();
      const json& call = got["calls"][1];
      if (std::string(kind.name) == "list") {
        EXPECT_EQ(call[1], json({want, "-x", arrived(text + "2")}));
        EXPECT_EQ(call[2]["withPrompt"], want);
      } else {
        EXPECT_EQ(call[1], want);
        EXPECT_EQ(call[2]["withTitle"], want);
      }
    }
  }
}

TEST(OsascriptScriptsTest, TextsRoundTripThroughTheParameters) {
  struct Case {
    const char* kind;
    std::string script;
    json want;
  };
  const std::vector<Case> cases = {
      {"question",
       osascriptQuestionScript({kNasty, "标题", "开始配置", "取消", Icon::information}),
       {{"text", kNasty}, {"title", "标题"}, {"okLabel", "开始配置"}, {"cancelLabel", "取消"}, {"icon", "note"}}},
      {"question, question icon and no labels",
       osascriptQuestionScript({"x", "t", "", "", Icon::question}),
       {{"text", "x"}, {"title", "t"}, {"okLabel", "OK"}, {"cancelLabel", "Cancel"}, {"icon", "note"}}},
      {"question giving up",
       osascriptQuestionScript({"x", "t", "是", "否", Icon::none}, 2),
       {{"text", "x"}, {"title", "t"}, {"okLabel", "是"}, {"cancelLabel", "否"}, {"icon", nullptr},
        {"givingUpAfter", 2}}},
      {"information without label",
       osascriptMessageScript({kNasty, "t", "", Icon::warning}, false),
       {{"text", kNasty}, {"title", "t"}, {"okLabel", "OK"}, {"icon", "caution"}}},
      {"information with label",
       osascriptMessageScript({"好", "t", "完成", Icon::none}, false),
       {{"text", "好"}, {"title", "t"}, {"okLabel", "完成"}, {"icon", nullptr}}},
      {"error",
       osascriptMessageScript({"坏", "t", "", Icon::error}, true, 5),
       {{"text", "坏"}, {"title", "t"}, {"okLabel", "OK"}, {"icon", "stop"}, {"givingUpAfter", 5}}},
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
  EXPECT_EQ(json::parse(line).get<std::string>(), kNasty);
}

// What each dialog script asks of the dialog commands and how it maps
// their answers to its output and exit status: 3 for the user's cancel
// alone, 2 with a message for any other error.
TEST(OsascriptScriptsTest, DialogScriptsUnderStandInJXA) {
  const std::string node = requireNode();
  if (node.empty()) return;
  const json activate = json::array({"activate"});
  const json cancel = {{"throws", {{"errorNumber", -128}, {"message", "User canceled."}}}};
  const json noGUI = {{"throws", {{"errorNumber", -1713}, {"message", "No user interaction allowed."}}}};
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  const std::vector<std::string> items = {"a", "b\nc", nfc};
  const std::string question = osascriptQuestionScript({kNasty, "标题", "开始配置", "取消", Icon::information});
  const std::string list = osascriptListScript({"选择", items, "t"});
  const json listCall = {
      "chooseFromList", items, {{"withTitle", "t"}, {"withPrompt", "选择"}, {"emptySelectionAllowed", true}}};
  const json questionCall = {"displayDialog",
                             kNasty,
                             {{"withTitle", "标题"},
                              {"buttons", {"取消", "开始配置"}},
                              {"defaultButton", 2},
                              {"cancelButton", 1},
                              {"withIcon", "note"}}};
  struct Case {
    const char* name;
    std::string script;
    json scenario;
    int exit;
    json returned;  // null: none
    json calls;
    const char* logged;  // part of the console output, "" for none
  };
  const std::vector<Case> cases = {
      {"question accepted", question, json::object(), 0, "", {activate, questionCall}, ""},
      {"question cancelled", question, cancel, 3, nullptr, {activate, questionCall}, ""},
      {"question cannot show", question, noGUI, 2, nullptr, {activate, questionCall},
       "No user interaction allowed. (-1713)"},
      {"question without icon, giving up",
       osascriptQuestionScript({"x", "t", "是", "否", Icon::none}, 7), json::object(), 0, "",
       {activate,
        {"displayDialog", "x",
         {{"withTitle", "t"}, {"buttons", {"否", "是"}}, {"defaultButton", 2}, {"cancelButton", 1},
          {"givingUpAfter", 7}}}},
       ""},
      {"information", osascriptMessageScript({"i", "t", "", Icon::warning}, false), json::object(), 0, "",
       {activate,
        {"displayDialog", "i",
         {{"withTitle", "t"}, {"buttons", {"OK"}}, {"defaultButton", 1}, {"withIcon", "caution"}}}},
       ""},
      {"error", osascriptMessageScript({"e", "t", "好", Icon::error}, true), json::object(), 0, "",
       {activate,
        {"displayDialog", "e",
         {{"withTitle", "t"}, {"buttons", {"好"}}, {"defaultButton", 1}, {"withIcon", "stop"}}}},
       ""},
      {"error cancelled", osascriptMessageScript({"e", "t", "", Icon::none}, true), cancel, 3, nullptr,
       {activate,
        {"displayDialog", "e",
         {{"withTitle", "t"}, {"buttons", {"OK"}}, {"defaultButton", 1}, {"withIcon", "stop"}}}},
       ""},
      {"hidden entry", osascriptEntryScript({"API Key：", "t", true}),
       {{"reply", {{"textReturned", "sk-1 \"x\""}, {"buttonReturned", "OK"}}}}, 0, "sk-1 \"x\"",
       {activate,
        {"displayDialog", "API Key：", {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", true}}}},
       ""},
      {"entry cancelled", osascriptEntryScript({"p", "t", false}), cancel, 3, nullptr,
       {activate, {"displayDialog", "p", {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", false}}}},
       ""},
      {"entry giving up", osascriptEntryScript({"p", "t", true}, 2), json::object(), 0, "",
       {activate,
        {"displayDialog", "p",
         {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", true}, {"givingUpAfter", 2}}}},
       ""},
      {"list choice", list, {{"choice", {"b\nc"}}}, 0, "1", {activate, listCall}, ""},
      {"list choice in another normal form", list, {{"choice", {nfd}}}, 0, "2", {activate, listCall}, ""},
      {"list with nothing chosen", list, {{"choice", json::array()}}, 0, "", {activate, listCall}, ""},
      {"list cancelled", list, {{"choice", false}}, 3, nullptr, {activate, listCall}, ""},
      {"list answer not offered", list, {{"choice", {"zzz"}}}, 2, nullptr, {activate, listCall},
       "chosen item not in the list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = runJxa(node, c.script, c.scenario);
    ASSERT_FALSE(got.contains("harnessFailed")) << got.dump();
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

// Each complete line replaces the label (only the newest of several read
// together), a line split across reads waits for its end, a damaged line
// is skipped, and end of input, however the bridge hands it over, takes
// the panel down and ends the script with status 0, with no read after it.
TEST(OsascriptScriptsTest, ProgressPanelFollowsItsInputToItsEnd) {
  const std::string node = requireNode();
  if (node.empty()) return;
  const std::string a = osascriptProgressLine("剩余 898 秒");
  const std::string b = osascriptProgressLine(kNasty);
  const std::string c = osascriptProgressLine("第三\n行");
  struct Case {
    const char* name;
    json scenario;
    std::vector<std::string> shown;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"one line per read", {{"chunks", {a, b, ""}}}, {"剩余 898 秒", kNasty}, true},
      {"several lines in one read", {{"chunks", {a + b + c, ""}}}, {"第三\n行"}, true},
      {"a line split across reads",
       {{"chunks", {a + b.substr(0, 5), b.substr(5), c.substr(0, 3), ""}}},
       {"剩余 898 秒", kNasty},
       true},
      {"a damaged line", {{"chunks", {a, b + "{\"x\n", ""}}}, {"剩余 898 秒", kNasty}, true},
      {"end of input as nil", {{"chunks", {a, ""}}, {"endAs", "nil"}}, {"剩余 898 秒"}, true},
      {"lengths as strings", {{"chunks", {a, b, ""}}, {"lengthAs", "string"}}, {"剩余 898 秒", kNasty}, true},
      {"still running", {{"chunks", {a}}}, {"剩余 898 秒"}, false},
  };
  const std::string script = osascriptProgressScript("正在安装 \"Tarnwick\"");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json got = runJxa(node, script, k.scenario);
    ASSERT_TRUE(got.contains("cocoa")) << got.dump();
    const json& cocoa = got["cocoa"];
    EXPECT_FALSE(got.contains("uncaught")) << got["uncaught"];
    EXPECT_EQ(got["logs"], json::array());
    EXPECT_EQ(cocoa["panel"]["title"], "正在安装 \"Tarnwick\"");
    EXPECT_EQ(cocoa["shown"], json(k.shown));
    EXPECT_FALSE(cocoa["readAfterEnd"]) << "a read armed after end of input never ends";
    EXPECT_EQ(cocoa["stillRunning"], !k.ended);
    EXPECT_EQ(cocoa["panel"]["orderedOut"], k.ended);
    EXPECT_EQ(got["exit"], k.ended ? json(0) : json(nullptr));
    // Short run-loop slices keep the panel answering.
    EXPECT_GT(cocoa["longestSlice"].get<double>(), 0);
    EXPECT_LE(cocoa["longestSlice"].get<double>(), 0.25);
  }
}

// The panel never takes the keyboard from Terminal and is not hidden when
// Terminal becomes active; it floats on every Space.
TEST(OsascriptScriptsTest, ProgressPanelNeverActivatesAndStaysVisible) {
  const std::string node = requireNode();
  if (node.empty()) return;
  json got = runJxa(node, osascriptProgressScript("t"), {{"chunks", {osascriptProgressLine("x")}}});
  ASSERT_TRUE(got.contains("cocoa")) << got.dump();
  const json& cocoa = got["cocoa"];
  const json& panel = cocoa["panel"];
  constexpr int kTitled = 1, kNonactivatingPanel = 1 << 7;  // NSWindowStyleMask
  constexpr int kCanJoinAllSpaces = 1 << 0;                 // NSWindowCollectionBehavior
  EXPECT_EQ(cocoa["activations"], json::array());
  EXPECT_FALSE(cocoa["subclassRegistered"]);
  EXPECT_EQ(cocoa["activationPolicy"], 1) << "an accessory app: no Dock icon, no menu bar";
  EXPECT_EQ(panel["styleMask"].get<int>() & (kTitled | kNonactivatingPanel), kTitled | kNonactivatingPanel);
  EXPECT_EQ(panel["hidesOnDeactivate"], false);
  EXPECT_FALSE(cocoa["hiddenByDeactivation"]);
  EXPECT_EQ(panel["visible"], true) << "the panel is on screen while it runs";
  EXPECT_EQ(panel["key"], false);
  EXPECT_EQ(panel["becomesKeyOnlyIfNeeded"], true);
  EXPECT_EQ(panel["level"], 3) << "NSFloatingWindowLevel";
  EXPECT_EQ(panel["collectionBehavior"].get<int>() & kCanJoinAllSpaces, kCanJoinAllSpaces);
  EXPECT_EQ(cocoa["label"]["selectable"], false) << "a click on selectable text would want the keyboard";
  EXPECT_GT(cocoa["eventMask"].get<double>(), 0xFFFFFFFF) << "every event type is let through";
}

// The label wraps and holds the longest texts the progress dialogs show
// (the Homebrew and Node.js steps), measured generously: a CJK character
// is one em of the 13-point system font, anything else at most 0.65 em, a
// line 17 points high, and one line more than the words need.
TEST(OsascriptScriptsTest, ProgressLabelHoldsTheLongestText) {
  const std::string node = requireNode();
  if (node.empty()) return;
  const std::vector<std::string> texts = {
      "请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 900 秒）...",
      "已打开 Terminal 窗口安装，请查看该窗口的实时进度（可能需要几分钟）...",
      "请在弹出的 Terminal 窗口中完成安装...",
      "正在安装，请稍候（约 1-2 分钟）...",
  };
  json got = runJxa(node, osascriptProgressScript("t"), {{"chunks", {""}}});
  ASSERT_TRUE(got.contains("cocoa")) << got.dump();
  const json& label = got["cocoa"]["label"];
  ASSERT_EQ(label["wraps"], true) << "labelWithString does not wrap";
  const double width = label["frame"]["width"], height = label["frame"]["height"];
  const json& panel = got["cocoa"]["panel"]["frame"];
  EXPECT_LE(label["frame"]["x"].get<double>() + width, panel["width"].get<double>());
  EXPECT_LE(label["frame"]["y"].get<double>() + height, panel["height"].get<double>());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double points = 0;
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = text[i];
      const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      points += len >= 3 ? 13.0 : 13.0 * 0.65;
      i += len;
    }
    const double lines = std::ceil(points / width) + 1;
    EXPECT_LE(lines * 17, height) << points << " points of text";
  }
}

}  // namespace
}  // namespace tarnwick
