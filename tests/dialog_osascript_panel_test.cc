// The progress panel's script under the Cocoa stand-ins of
// tests/data/jxa_harness.js: it follows its input to the end however the
// bridge hands that over, never takes the keyboard, stays on screen beside
// an active Terminal, and has room for the longest text.
//
// What the stand-ins model, and where it comes from:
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
//   Instead the script runs NSRunLoop's runUntilDate in slices ("Runs the
//   loop until the specified date, during which time it processes data
//   from all attached input sources"): each slice of the stand-in delivers
//   at most one completed read to the observers.
// - canJoinAllSpaces: "The window can appear in all spaces"; style mask,
//   level and collection behaviour values as in AppKit's headers
//   (NSWindowStyleMaskNonactivatingPanel 1 << 7, NSFloatingWindowLevel 3,
//   NSWindowCollectionBehaviorCanJoinAllSpaces 1 << 0).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/dialog_osascript.h"
#include "support/jxa.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using testing::runJxa;

const std::string kNasty = "他说：\"不要\"\n\\ </script> \xE2\x80\xA8 %BODY% 😀";

// Each complete line replaces the label (only the newest of several read
// together), a line split across reads waits for its end, a damaged line
// is skipped, and end of input, however the bridge hands it over, takes
// the panel down and ends the script with status 0, with no read after it.
TEST(OsascriptPanelTest, FollowsItsInputToItsEnd) {
  const std::string node = testing::jxaNode();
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
      {"lengths as strings",
       {{"chunks", {a, b, ""}}, {"lengthAs", "string"}},
       {"剩余 898 秒", kNasty},
       true},
      {"events cannot be fetched",
       {{"chunks", {a, ""}}, {"eventsThrow", true}},
       {"剩余 898 秒"},
       true},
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
TEST(OsascriptPanelTest, NeverActivatesAndStaysVisible) {
  const std::string node = testing::jxaNode();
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
  EXPECT_EQ(panel["styleMask"].get<int>() & (kTitled | kNonactivatingPanel),
            kTitled | kNonactivatingPanel);
  EXPECT_EQ(panel["hidesOnDeactivate"], false);
  EXPECT_FALSE(cocoa["hiddenByDeactivation"]);
  EXPECT_EQ(panel["visible"], true) << "the panel is on screen while it runs";
  EXPECT_EQ(panel["key"], false);
  EXPECT_EQ(panel["becomesKeyOnlyIfNeeded"], true);
  EXPECT_EQ(panel["level"], 3) << "NSFloatingWindowLevel";
  EXPECT_EQ(panel["collectionBehavior"].get<int>() & kCanJoinAllSpaces, kCanJoinAllSpaces);
  EXPECT_EQ(cocoa["label"]["selectable"], false)
      << "a click on selectable text would want the keyboard";
  EXPECT_GT(cocoa["eventMask"].get<double>(), 0xFFFFFFFF) << "every event type is let through";
  EXPECT_EQ(cocoa["eventMode"], "kCFRunLoopDefaultMode");
}

// The label wraps and holds the longest texts the progress dialogs show
// (the Homebrew and Node.js steps), measured generously: a CJK character
// is one em of the 13-point system font, anything else at most 0.65 em, a
// line 17 points high, and one line more than the words need.
TEST(OsascriptPanelTest, LabelHoldsTheLongestText) {
  const std::string node = testing::jxaNode();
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
