// The JavaScript for Automation that each osascript dialog runs. The texts
// are never part of the code: they come in the parameter object P.
#include <nlohmann/json.hpp>

#include "platform/dialog_osascript.h"

namespace tarnwick {

namespace {

// Every dialog but the progress window: the user's cancel (-128) ends the
// script with status 3 and nothing else does; any other error is told on
// standard error (console.log) and exits 2; the returned text is what
// osascript prints. osascript's own failures exit 1.
constexpr const char* kDialogFrame = R"JS(ObjC.import("stdlib");
var P = %PARAMS%;
function run() {
  try {
    var app = Application.currentApplication();
    app.includeStandardAdditions = true;
    app.activate();
%BODY%
  } catch (e) {
    if (e && e.errorNumber === -128) $.exit(3);
    console.log(String(e && e.message ? e.message : e) +
                (e && e.errorNumber !== undefined ? " (" + e.errorNumber + ")" : ""));
    $.exit(2);
  }
}
)JS";

constexpr const char* kQuestionBody =
    R"JS(    var options = {withTitle: P.title, buttons: [P.cancelLabel, P.okLabel],
                   defaultButton: 2, cancelButton: 1};
    if (P.icon) options.withIcon = P.icon;
    app.displayDialog(P.text, options);
    return "";)JS";

// One explicit button, or displayDialog adds Cancel beside it.
constexpr const char* kMessageBody =
    R"JS(    var options = {withTitle: P.title, buttons: [P.okLabel], defaultButton: 1};
    if (P.icon) options.withIcon = P.icon;
    app.displayDialog(P.text, options);
    return "";)JS";

constexpr const char* kEntryBody =
    R"JS(    var reply = app.displayDialog(P.prompt, {withTitle: P.title, defaultAnswer: "",
                                             hiddenAnswer: P.hidden});
    return reply.textReturned;)JS";

// The choice goes back as the item's index, so that the caller gets its
// own item whatever the list did to the text on the way.
constexpr const char* kListBody =
    R"JS(    var chosen = app.chooseFromList(P.items, {withTitle: P.title, withPrompt: P.prompt,
                                              emptySelectionAllowed: true});
    if (chosen === false) $.exit(3);
    if (chosen.length === 0) return "";
    var index = P.items.indexOf(chosen[0]);
    if (index < 0) {
      var wanted = String(chosen[0]).normalize("NFC");
      index = P.items.map(function (s) { return s.normalize("NFC"); }).indexOf(wanted);
    }
    if (index < 0) throw new Error("chosen item not in the list");
    return String(index);)JS";

// A panel without a Stop button, which scripting's own progress window
// always has: an indeterminate bar and a label, the label replaced by each
// line read from standard input (a JSON string), the panel gone at end of
// input. The script itself travels as an argument: standard input is the
// text channel.
constexpr const char* kProgressScript = R"JS(ObjC.import("Cocoa");
ObjC.import("stdlib");
var P = %PARAMS%;
function fail(e) {
  console.log(String(e && e.message ? e.message : e));
  $.exit(2);
}
function run() {
  try {
    var app = $.NSApplication.sharedApplication;
    app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
    var panel = $.NSPanel.alloc.initWithContentRectStyleMaskBackingDefer(
        $.NSMakeRect(0, 0, 460, 104), $.NSWindowStyleMaskTitled, $.NSBackingStoreBuffered, false);
    panel.title = P.title;
    panel.level = $.NSFloatingWindowLevel;
    var label = $.NSTextField.labelWithString("");
    label.frame = $.NSMakeRect(20, 46, 420, 44);
    var bar = $.NSProgressIndicator.alloc.initWithFrame($.NSMakeRect(20, 18, 420, 20));
    bar.indeterminate = true;
    bar.style = $.NSProgressIndicatorStyleBar;
    panel.contentView.addSubview(label);
    panel.contentView.addSubview(bar);
    bar.startAnimation(null);
    panel.center;
    panel.makeKeyAndOrderFront(null);
    app.activateIgnoringOtherApps(true);

    var input = $.NSFileHandle.fileHandleWithStandardInput;
    var pending = "";
    ObjC.registerSubclass({
      name: "TarnwickProgressReader",
      methods: {
        "dataArrived:": {
          types: ["void", ["id"]],
          implementation: function (note) {
            try {
              var data = note.userInfo.objectForKey($.NSFileHandleNotificationDataItem);
              if (data.length === 0) {
                panel.orderOut(null);
                $.exit(0);
              }
              pending += ObjC.unwrap($.NSString.alloc.initWithDataEncoding(data, $.NSUTF8StringEncoding));
              var lines = pending.split("\n");
              pending = lines.pop();
              if (lines.length > 0) label.stringValue = JSON.parse(lines[lines.length - 1]);
              input.readInBackgroundAndNotify;
            } catch (e) {
              fail(e);
            }
          }
        }
      }
    });
    var reader = $.TarnwickProgressReader.alloc.init;
    $.NSNotificationCenter.defaultCenter.addObserverSelectorNameObject(
        reader, "dataArrived:", $.NSFileHandleReadCompletionNotification, input);
    input.readInBackgroundAndNotify;
    app.run;
  } catch (e) {
    fail(e);
  }
}
)JS";

// ASCII only: non-ASCII goes as \u escapes, which also covers U+2028 and
// U+2029 (line terminators inside string literals for older engines) and
// spares us any doubt about the encoding osascript reads its script in.
std::string asciiJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string fill(std::string frame, const nlohmann::json& params, std::string_view body) {
  auto put = [&frame](std::string_view key, std::string_view value) {
    size_t at = frame.find(key);
    if (at != std::string::npos) frame.replace(at, key.size(), value);
  };
  put("%PARAMS%", asciiJSON(params));
  put("%BODY%", body);
  return frame;
}

// There is no question icon among displayDialog's own: the information
// icon stands in for it.
nlohmann::json iconName(Icon icon) {
  switch (icon) {
    case Icon::error:
      return "stop";
    case Icon::warning:
      return "caution";
    case Icon::information:
    case Icon::question:
      return "note";
    case Icon::none:
      break;
  }
  return nullptr;
}

}  // namespace

std::string osascriptQuestionScript(const QuestionDialog& d) {
  nlohmann::json p = {{"text", d.text},
                      {"title", d.title},
                      {"okLabel", d.okLabel.empty() ? "OK" : d.okLabel},
                      {"cancelLabel", d.cancelLabel.empty() ? "Cancel" : d.cancelLabel},
                      {"icon", iconName(d.icon)}};
  return fill(kDialogFrame, p, kQuestionBody);
}

std::string osascriptMessageScript(const MessageDialog& d, bool isError) {
  nlohmann::json p = {{"text", d.text},
                      {"title", d.title},
                      {"okLabel", d.okLabel.empty() ? "OK" : d.okLabel},
                      {"icon", iconName(d.icon == Icon::none && isError ? Icon::error : d.icon)}};
  return fill(kDialogFrame, p, kMessageBody);
}

std::string osascriptEntryScript(const EntryDialog& d) {
  nlohmann::json p = {{"prompt", d.prompt}, {"title", d.title}, {"hidden", d.hidden}};
  return fill(kDialogFrame, p, kEntryBody);
}

std::string osascriptListScript(const ListDialog& d) {
  nlohmann::json p = {{"prompt", d.prompt}, {"title", d.title}, {"items", d.items}};
  return fill(kDialogFrame, p, kListBody);
}

std::string osascriptProgressScript(const std::string& title) {
  return fill(kProgressScript, {{"title", title}}, "");
}

std::string osascriptProgressLine(const std::string& text) { return asciiJSON(text) + "\n"; }

}  // namespace tarnwick
