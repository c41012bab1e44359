// The JavaScript the macOS dialogs run, checked where there is no Mac: it
// parses (node --check), no text can change it, and under the stand-ins of
// tests/data/jxa_harness.js it asks the dialog commands for the right
// things and maps their answers to its output and exit status. The
// stand-in displayDialog models "giving up after" as AppleScript documents
// it (Mac Automation Scripting Guide, "Displaying Dialogs and Alerts";
// givingUpAfter in JavaScript): the dialog closes by itself and its reply
// says it gave up, with no button and no error. The user's cancel is the
// error -128, "User canceled." (AppleScript Language Guide, "Error
// Numbers"; the same guide's "display dialog": the cancel button "returns
// error -128"); choose from list answers false for Cancel and an empty list
// for OK with nothing chosen when empty selection is allowed (Standard
// Additions dictionary, "choose from list"); a script run with no user
// session fails with -1713, "No user interaction allowed".
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

bool parses(const std::string& node, const std::string& script, std::string* why) {
  ScopedTempDir dir;
  writeExecutable(dir / "s.js", script);
  ProcessResult r =
      runProcess({node, {"--check", dir / "s.js"}, currentEnvironment()}, Capture::combined);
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
      {"question",
       [](const std::string& t) {
         return osascriptQuestionScript({t, t, t, t, Icon::question});
       }},
      {"information",
       [](const std::string& t) {
         return osascriptMessageScript({t, t, t, Icon::warning}, false);
       }},
      {"error",
       [](const std::string& t) {
         return osascriptMessageScript({t, t, "", Icon::none}, true);
       }},
      {"entry",
       [](const std::string& t) {
         return osascriptEntryScript({t, t, true});
       }},
      {"list",
       [](const std::string& t) {
         return osascriptListScript({t, {t, "-x", t + "2"}, t});
       }},
      {"progress", [](const std::string& t) { return osascriptProgressScript(t); }},
  };
}

// What a text looks like after the trip through the parameters.
std::string arrived(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', true, json::error_handler_t::replace))
      .get<std::string>();
}

TEST(OsascriptScriptsTest, NoTextChangesTheCode) {
  const std::string node = testing::jxaNode();
  if (node.empty()) return;
  for (const Kind& kind : everyKind()) {
    const std::string plain = kind.make("x");
    for (const std::string& text :
         {kNasty, kInvalid, std::string("%PARAMS%"), std::string("%BODY%")}) {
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
      ASSERT_EQ(got["calls"].size(), 4u) << got.dump();
      const json& call = got["calls"][3];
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
      {"question giving up",
       osascriptQuestionScript({"x", "t", "是", "否", Icon::none}, 2),
       {{"text", "x"},
        {"title", "t"},
        {"okLabel", "是"},
        {"cancelLabel", "否"},
        {"icon", nullptr},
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
  const std::string node = testing::jxaNode();
  if (node.empty()) return;
  // Before the dialog: an accessory application, activated regardless of
  // the active one, then osascript's own activation.
  const json policy = json::array({"setActivationPolicy", 1});
  const json ignoring = json::array({"activateIgnoringOtherApps", true});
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
      {"question accepted", question, json::object(), 0, "", {policy, ignoring, activate, questionCall}, ""},
      {"question cancelled", question, cancel, 3, nullptr, {policy, ignoring, activate, questionCall}, ""},
      {"question cannot show",
       question,
       noGUI,
       2,
       nullptr,
       {policy, ignoring, activate, questionCall},
       "No user interaction allowed. (-1713)"},
      {"question without icon, giving up",
       osascriptQuestionScript({"x", "t", "是", "否", Icon::none}, 7),
       json::object(),
       0,
       "",
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "x",
         {{"withTitle", "t"},
          {"buttons", {"否", "是"}},
          {"defaultButton", 2},
          {"cancelButton", 1},
          {"givingUpAfter", 7}}}},
       ""},
      {"information",
       osascriptMessageScript({"i", "t", "", Icon::warning}, false),
       json::object(),
       0,
       "",
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "i",
         {{"withTitle", "t"}, {"buttons", {"OK"}}, {"defaultButton", 1}, {"withIcon", "caution"}}}},
       ""},
      {"error",
       osascriptMessageScript({"e", "t", "好", Icon::error}, true),
       json::object(),
       0,
       "",
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "e",
         {{"withTitle", "t"}, {"buttons", {"好"}}, {"defaultButton", 1}, {"withIcon", "stop"}}}},
       ""},
      {"error cancelled",
       osascriptMessageScript({"e", "t", "", Icon::none}, true),
       cancel,
       3,
       nullptr,
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "e",
         {{"withTitle", "t"}, {"buttons", {"OK"}}, {"defaultButton", 1}, {"withIcon", "stop"}}}},
       ""},
      {"hidden entry",
       osascriptEntryScript({"API Key：", "t", true}),
       {{"reply", {{"textReturned", "sk-1 \"x\""}, {"buttonReturned", "OK"}}}},
       0,
       "sk-1 \"x\"",
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "API Key：",
         {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", true}}}},
       ""},
      {"entry cancelled",
       osascriptEntryScript({"p", "t", false}),
       cancel,
       3,
       nullptr,
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "p",
         {{"withTitle", "t"}, {"defaultAnswer", ""}, {"hiddenAnswer", false}}}},
       ""},
      {"entry giving up",
       osascriptEntryScript({"p", "t", true}, 2),
       json::object(),
       0,
       "",
       {policy,
        ignoring,
        activate,
        {"displayDialog",
         "p",
         {{"withTitle", "t"},
          {"defaultAnswer", ""},
          {"hiddenAnswer", true},
          {"givingUpAfter", 2}}}},
       ""},
      {"list choice", list, {{"choice", {"b\nc"}}}, 0, "1", {policy, ignoring, activate, listCall}, ""},
      {"list choice in another normal form",
       list,
       {{"choice", {nfd}}},
       0,
       "2",
       {policy, ignoring, activate, listCall},
       ""},
      {"list with nothing chosen",
       list,
       {{"choice", json::array()}},
       0,
       "",
       {policy, ignoring, activate, listCall},
       ""},
      {"list cancelled", list, {{"choice", false}}, 3, nullptr, {policy, ignoring, activate, listCall}, ""},
      {"list answer not offered",
       list,
       {{"choice", {"zzz"}}},
       2,
       nullptr,
       {policy, ignoring, activate, listCall},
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

// Where a script could reach another application: an Apple event to an
// application named (or given by its bundle identifier), or the bridge's
// and Standard Additions' ways to send one (NSAppleScript and its kin,
// Scripting Bridge, a shell that runs osascript) or to activate another
// application (NSWorkspace, NSRunningApplication). The wizard's app has no
// Apple-events entitlement: once hardened, each of these fails with -1743
// and no prompt (ActivityWatch/activitywatch issue 1411), and each would
// bring a consent prompt to a user who is installing software.
std::vector<std::string> namedApplications(const std::string& code) {
  std::vector<std::string> found;
  const auto identifierChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  const std::string word = "Application", own = "Application.currentApplication()";
  for (size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (at > 0 && identifierChar(code[at - 1])) continue;  // NSApplication, sharedApplication
    if (code.compare(at, own.size(), own) == 0) continue;
    found.push_back(code.substr(at, 40));
  }
  for (const char* route : {"NSAppleScript", "NSAppleEventDescriptor", "NSUserAppleScriptTask",
                            "SBApplication", "doShellScript", "NSWorkspace",
                            "NSRunningApplication"}) {
    if (code.find(route) != std::string::npos) found.push_back(route);
  }
  return found;
}

// The applications a script addressed while it ran under the harness.
std::vector<std::string> addressedWhileRunning(const std::string& node, const std::string& script,
                                               const json& scenario) {
  std::vector<std::string> found;
  json got = runJxa(node, script, scenario);
  if (got.contains("harnessFailed")) return {"the harness failed: " + got.dump()};
  for (const json& call : got["calls"]) {
    if (call[0] == "Application") found.push_back(call[1].get<std::string>());
  }
  return found;
}

// Each dialog script, as the wizard's generator writes it, talks to
// osascript alone: read as text, no other application is named and no
// route to one appears; run, it addresses none. Each check is shown to
// stop a copy that tells another application something, one the other
// check lets through among them.
TEST(OsascriptScriptsTest, DialogScriptsAddressNoOtherApplication) {
  const std::string node = testing::jxaNode();
  if (node.empty()) return;
  for (const Kind& kind : everyKind()) {
    SCOPED_TRACE(kind.name);
    const std::string script = kind.make("System Events Terminal Finder");
    EXPECT_EQ(namedApplications(codeOf(script)), std::vector<std::string>());
    const json scenario = std::string(kind.name) == "progress" ? json{{"chunks", {""}}}
                                                               : json{{"choice", json::array()}};
    EXPECT_EQ(addressedWhileRunning(node, script, scenario), std::vector<std::string>());
  }

  const std::string question = osascriptQuestionScript({"q", "t", "好", "不", Icon::question});
  const std::string anchor = "app.activate();";
  ASSERT_NE(question.find(anchor), std::string::npos);
  struct Attack {
    const char* what;
    std::string added;  // after osascript's own activation
    bool seenInText, seenRunning;
  } attacks[] = {
      {"System Events named", "Application(\"System Events\").keystroke(\"x\");", true, true},
      {"System Events by its bundle identifier",
       "Application(\"com.apple.systemevents\").processes();", true, true},
      {"Terminal, on a path never taken", "if (P.never) Application(\"Terminal\").activate();",
       true, false},
      {"a name put together", "this[\"Applic\" + \"ation\"](\"System Events\");", false, true},
      {"AppleScript through the bridge",
       "$.NSAppleScript.alloc.initWithSource(\"tell application \\\"System Events\\\" to "
       "keystroke \\\"x\\\"\").executeAndReturnError(null);",
       true, false},
      {"a shell that runs osascript",
       "app.doShellScript(\"osascript -e 'tell application \\\"Finder\\\" to activate'\");", true,
       false},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    std::string copy = question;
    copy.replace(copy.find(anchor), anchor.size(), anchor + " " + a.added);
    EXPECT_EQ(namedApplications(codeOf(copy)).empty(), !a.seenInText);
    EXPECT_EQ(addressedWhileRunning(node, copy, {{"choice", json::array()}}).empty(),
              !a.seenRunning);
  }
}

}  // namespace
}  // namespace tarnwick
