// The JavaScript for Automation that each osascript dialog runs. The code
// is fixed text; the texts come in the parameter object P, which is put in
// front of the code last, so no text is ever searched or replaced and
// none can change the code.
#include <nlohmann/json.hpp>

#include "platform/dialog_osascript.h"

namespace tarnwick {

namespace {

// Every dialog but the progress panel: the user's cancel (-128) ends the
// script with status 3 and nothing else does; any other error is told on
// standard error (console.log) and exits 2; the returned text is what
// osascript prints. osascript's own failures exit 1.
//
// A dialog must take the keyboard even right after an install step, when
// Terminal is the active application and the user has just typed a
// password there. From macOS 14 activation is a request the active
// application may keep the keyboard from (AppKit, NSApplication.activate():
// "calling this method doesn't guarantee app activation"; "Passing control
// from one app to another with cooperative activation"), and which of the
// two osascript's own activate() asks is not documented. So before the
// dialog shows, osascript asks through the bridge to be an accessory
// application (no Dock icon or menu bar; it "may be activated
// programmatically", NSApplication.ActivationPolicy.accessory) and to be
// activated regardless of the active application. That call,
// activate(ignoringOtherApps:), is deprecated from macOS 14, and WWDC23's
// "What's new in AppKit" says its flag is ignored; yet apps in the
// background measured it bringing their windows to the front and making
// them key up to macOS 26, where activate() did not (Sparkle pull request
// 2890, electron/electron pull request 40570). The self-check's "keys
// after" lines show which holds on each macOS. No dialog ever addresses
// another application: that would need the Apple-events entitlement and
// the user's consent.
constexpr std::string_view kDialogHead = R"JS(ObjC.import("Cocoa");
ObjC.import("stdlib");
var ACTIVATION_POLICY_ACCESSORY = 1;
function run() {
  try {
    var cocoa = $.NSApplication.sharedApplication;
    cocoa.setActivationPolicy(ACTIVATION_POLICY_ACCESSORY);
    cocoa.activateIgnoringOtherApps(true);
    var app = Application.currentApplication();
    app.includeStandardAdditions = true;
    app.activate();
)JS";

constexpr std::string_view kDialogTail = R"JS(
  } catch (e) {
    if (e && e.errorNumber === -128) $.exit(3);
    console.log(String(e && e.message ? e.message : e) +
                (e && e.errorNumber !== undefined ? " (" + e.errorNumber + ")" : ""));
    $.exit(2);
  }
}
)JS";

// givingUpAfter closes the dialog by itself as if nothing were pressed:
// only unattended checks ask for it.
constexpr std::string_view kQuestionBody =
    R"JS(    var options = {withTitle: P.title, buttons: [P.cancelLabel, P.okLabel],
                   defaultButton: 2, cancelButton: 1};
    if (P.icon) options.withIcon = P.icon;
    if (P.givingUpAfter) options.givingUpAfter = P.givingUpAfter;
    app.displayDialog(P.text, options);
    return "";)JS";

// One explicit button, or displayDialog adds Cancel beside it.
constexpr std::string_view kMessageBody =
    R"JS(    var options = {withTitle: P.title, buttons: [P.okLabel], defaultButton: 1};
    if (P.icon) options.withIcon = P.icon;
    if (P.givingUpAfter) options.givingUpAfter = P.givingUpAfter;
    app.displayDialog(P.text, options);
    return "";)JS";

constexpr std::string_view kEntryBody =
    R"JS(    var options = {withTitle: P.title, defaultAnswer: "", hiddenAnswer: P.hidden};
    if (P.givingUpAfter) options.givingUpAfter = P.givingUpAfter;
    var reply = app.displayDialog(P.prompt, options);
    return reply.textReturned;)JS";

// The choice goes back as the item's index, so that the caller gets its
// own item whatever the list did to the text on the way.
constexpr std::string_view kListBody =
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

// A panel without a Stop button (scripting's own progress window always
// has one): an indeterminate bar and a wrapping label, the label replaced
// by each line read from standard input (a JSON string in ASCII, so a read
// never ends inside a character), the panel gone at end of input. The
// script travels as an argument: standard input is the text channel.
//
// The panel sits beside a Terminal window where the user may be typing a
// password, so it never takes the keyboard: it is a non-activating panel
// that becomes key only if needed, shown with orderFrontRegardless, and
// nothing activates osascript (NSApplication's run and finishLaunching
// would). NSPanel hides when its app is not active unless told otherwise;
// it floats (level 3, NSFloatingWindowLevel, which the bridge does not
// always expose; the other AppKit values are written out for the same
// reason) and joins every Space. It is kept alive by a loop of short
// run-loop slices rather than a subclass of our own (registering one has
// hung osascript), and the read is never armed again after end of input,
// which may arrive as nil or as a length that is only a number after
// Number().
constexpr std::string_view kProgressCode = R"JS(ObjC.import("Cocoa");
ObjC.import("stdlib");
var TITLED = 1, NONACTIVATING_PANEL = 1 << 7, BACKING_BUFFERED = 2;
var ACTIVATION_POLICY_ACCESSORY = 1, FLOATING_WINDOW_LEVEL = 3;
var JOIN_ALL_SPACES = 1 << 0, FULL_SCREEN_AUXILIARY = 1 << 8;
// Every event type's bit (NSEventMaskAny is NSUIntegerMax, not a safe
// number); the mode is NSDefaultRunLoopMode's value.
var ANY_EVENT = Number.MAX_SAFE_INTEGER;
var SLICE_SECONDS = 0.1;
function fail(e) {
  console.log(String(e && e.message ? e.message : e));
  $.exit(2);
}
function isEndOfInput(data) {
  return !data || (typeof data.isNil === "function" && data.isNil()) || !(Number(data.length) > 0);
}
function run() {
  try {
    var app = $.NSApplication.sharedApplication;
    app.setActivationPolicy(ACTIVATION_POLICY_ACCESSORY);
    var panel = $.NSPanel.alloc.initWithContentRectStyleMaskBackingDefer(
        $.NSMakeRect(0, 0, 460, 130), TITLED | NONACTIVATING_PANEL, BACKING_BUFFERED, false);
    panel.title = P.title;
    panel.hidesOnDeactivate = false;
    panel.becomesKeyOnlyIfNeeded = true;
    panel.floatingPanel = true;
    panel.level = FLOATING_WINDOW_LEVEL;
    panel.collectionBehavior = JOIN_ALL_SPACES | FULL_SCREEN_AUXILIARY;
    // Room for three lines of the system font: the longest text the
    // wizard shows takes two.
    var label = $.NSTextField.wrappingLabelWithString("");
    label.selectable = false;
    label.frame = $.NSMakeRect(20, 50, 420, 64);
    var bar = $.NSProgressIndicator.alloc.initWithFrame($.NSMakeRect(20, 20, 420, 20));
    bar.indeterminate = true;
    panel.contentView.addSubview(label);
    panel.contentView.addSubview(bar);
    bar.startAnimation(null);
    panel.center;
    panel.orderFrontRegardless;

    var input = $.NSFileHandle.fileHandleWithStandardInput;
    var pending = "";
    var ended = false;
    $.NSNotificationCenter.defaultCenter.addObserverForNameObjectQueueUsingBlock(
        $.NSFileHandleReadCompletionNotification, input, null, function (note) {
          try {
            var data = note.userInfo.objectForKey($.NSFileHandleNotificationDataItem);
            if (isEndOfInput(data)) {
              ended = true;
              return;
            }
            pending += ObjC.unwrap($.NSString.alloc.initWithDataEncoding(data, $.NSUTF8StringEncoding));
            var lines = pending.split("\n");
            pending = lines.pop();
            for (var i = lines.length - 1; i >= 0; i--) {
              try {
                label.stringValue = JSON.parse(lines[i]);
                break;
              } catch (notJSON) {
                // a damaged line is skipped: only the newest text matters
              }
            }
            input.readInBackgroundAndNotify;
          } catch (e) {
            fail(e);
          }
        });
    input.readInBackgroundAndNotify;
    var deliverEvents = true;
    while (!ended) {
      $.NSRunLoop.currentRunLoop.runUntilDate($.NSDate.dateWithTimeIntervalSinceNow(SLICE_SECONDS));
      // Events delivered by hand, as NSApplication's own loop would: the
      // panel can be moved and the system does not take it for hung. The
      // panel does its job without them, so a bridge that refuses the call
      // only turns this off.
      try {
        while (deliverEvents) {
          var event = app.nextEventMatchingMaskUntilDateInModeDequeue(
              ANY_EVENT, $.NSDate.distantPast, "kCFRunLoopDefaultMode", true);
          if (!event || event.isNil()) break;
          app.sendEvent(event);
        }
      } catch (noEvents) {
        deliverEvents = false;
      }
    }
    panel.orderOut(null);
  } catch (e) {
    fail(e);
  }
  $.exit(0);
}
)JS";

// ASCII only: non-ASCII goes as \u escapes, which also covers U+2028 and
// U+2029 (line terminators inside string literals for older engines) and
// spares us any doubt about the encoding osascript reads its script in.
// Bytes that are not UTF-8 become U+FFFD.
std::string asciiJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The parameters, then the code: both pieces stay as they are.
std::string assemble(const nlohmann::json& params, std::initializer_list<std::string_view> code) {
  std::string script = "var P = " + asciiJSON(params) + ";\n";
  for (std::string_view part : code) script += part;
  return script;
}

std::string dialogScript(nlohmann::json params, std::string_view body, int givingUpAfter) {
  if (givingUpAfter > 0) params["givingUpAfter"] = givingUpAfter;
  return assemble(params, {kDialogHead, body, kDialogTail});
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

std::string osascriptQuestionScript(const QuestionDialog& d, int givingUpAfter) {
  nlohmann::json p = {{"text", d.text},
                      {"title", d.title},
                      {"okLabel", d.okLabel.empty() ? "OK" : d.okLabel},
                      {"cancelLabel", d.cancelLabel.empty() ? "Cancel" : d.cancelLabel},
                      {"icon", iconName(d.icon)}};
  return dialogScript(p, kQuestionBody, givingUpAfter);
}

std::string osascriptMessageScript(const MessageDialog& d, bool isError, int givingUpAfter) {
  nlohmann::json p = {{"text", d.text},
                      {"title", d.title},
                      {"okLabel", d.okLabel.empty() ? "OK" : d.okLabel},
                      {"icon", iconName(d.icon == Icon::none && isError ? Icon::error : d.icon)}};
  return dialogScript(p, kMessageBody, givingUpAfter);
}

std::string osascriptEntryScript(const EntryDialog& d, int givingUpAfter) {
  nlohmann::json p = {{"prompt", d.prompt}, {"title", d.title}, {"hidden", d.hidden}};
  return dialogScript(p, kEntryBody, givingUpAfter);
}

std::string osascriptListScript(const ListDialog& d) {
  nlohmann::json p = {{"prompt", d.prompt}, {"title", d.title}, {"items", d.items}};
  return dialogScript(p, kListBody, 0);
}

std::string osascriptProgressScript(const std::string& title) {
  return assemble({{"title", title}}, {kProgressCode});
}

std::string osascriptProgressLine(const std::string& text) { return asciiJSON(text) + "\n"; }

}  // namespace tarnwick
