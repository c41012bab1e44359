// What the macOS self-check sees on screen: small JavaScript for Automation
// scripts that read windows, their texts and the frontmost application
// through System Events while the wizard's own dialogs are up, and one that
// presses a key in a dialog found by its title. Windows are always found by
// their titles, never by screen position. Each probe prints one JSON object;
// an error System Events raised comes back in it as {number, message}.
//
// Reading windows needs assistive access (Privacy & Security >
// Accessibility) for the application the self-check runs in; without it
// the probes are skipped, never guessed at.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace tarnwick {

// Milliseconds since the epoch: the one clock the probes and the
// self-check share.
long long epochMs();

struct AppleEventError {
  int number = 0;  // 0 when the probe itself failed
  std::string message;
};
std::string describe(const AppleEventError& e);

// A probe running beside a dialog, until it answers what it saw (Seen).
template <typename Seen>
class RunningProbe {
 public:
  explicit RunningProbe(Child child) : child_(std::move(child)) {}
  // Its answer; the probe is stopped when it runs past `bound`.
  Result<Seen> finish(std::chrono::milliseconds bound);

 private:
  Child child_;
};

// Whether System Events reads other applications' windows here: none, or
// what it raised (or why the probe could not run).
std::optional<AppleEventError> probeAssistiveAccess(const std::string& osascript);

struct FrontApp {
  std::string name;  // "" when no application is frontmost
  long pid = 0;
};

// Asks System Events to bring `app` to the front when it runs; which
// application is frontmost afterwards, and whether `app` was running. With
// `keys`, they are then typed into `app`, when it came to the front.
struct FrontAnswer {
  FrontApp front;
  bool running = false;
  long long typedAt = 0;  // epochMs() when the keys went; 0 for none
};
Result<FrontAnswer> bringToFront(const std::string& osascript, const std::string& app,
                                 const std::string& keys = "");

// What a watch looks for: a window titled `title`, from the probe's start
// for at most `wait`. Once seen, it watches until the window is gone, or
// until it has watched at least `watch`, the window has shown `text` (when
// given) and, with `untilFrontmost`, its process has been frontmost; all
// within `wait`. A window that comes to the front a moment after it shows
// is seen in front.
struct WindowWatch {
  std::string title;
  std::optional<std::string> text;
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds watch{0};
  bool untilFrontmost = false;
};

// What the watch saw; times in epochMs(), 0 for never.
struct WindowSeen {
  long long firstLookAt = 0;        // the first look for the window
  long long seenAt = 0;             // the window on screen
  long long textAt = 0;             // the wanted text in it
  long long goneAt = 0;             // the window gone again
  long pid = 0;                     // the process showing it
  std::vector<FrontApp> frontmost;  // the frontmost application, each change
  std::vector<std::string> texts;   // its static texts, last read
  std::vector<std::string> others;  // other osascript windows' titles seen
  std::optional<AppleEventError> error;
  bool wasFrontmost() const;
};

using RunningWatch = RunningProbe<WindowSeen>;
Result<RunningWatch> startWatch(const std::string& osascript, const WindowWatch& w);

// Finds the window titled `title` (five tries a second, `tries` tries),
// brings its process to the front and sends it `keyCode`.
std::string presserScript(const std::string& title, int keyCode, int tries);

struct Pressed {
  bool pressed = false;
  long long firstLookAt = 0, seenAt = 0;  // as in WindowSeen
  std::optional<AppleEventError> error;   // what refused the key, if anything
};

// A key presser running beside a list dialog.
using RunningPresser = RunningProbe<Pressed>;
Result<RunningPresser> startPresser(const std::string& osascript, const std::string& title,
                                    int keyCode, int tries);

// What a key sender saw when it typed into a dialog found by its title,
// as a person would once it shows: it never makes the dialog frontmost or
// focuses its field, so the keys go wherever the system sends them.
struct KeysSent {
  long long firstLookAt = 0, seenAt = 0, sentAt = 0;  // as in WindowSeen
  long pid = 0;                       // the dialog's process
  FrontApp front;                     // frontmost when the keys went
  std::optional<bool> fieldFocused;   // its text field's focus, when read
  std::optional<int> layer;           // its window's layer (CoreGraphics)
  std::vector<std::string> above;     // owners of windows in front of it, same layer
  std::string placeUnknown;           // why the layer could not be read
  std::optional<AppleEventError> error;
};

// A key sender running beside a dialog: finds the window titled `title`
// (ten tries a second, `tries` tries), waits `settle` as a person would,
// notes what it sees, then types `keys` and presses Return.
using RunningKeys = RunningProbe<KeysSent>;
Result<RunningKeys> startKeys(const std::string& osascript, const std::string& title,
                              const std::string& keys, int tries,
                              std::chrono::milliseconds settle);

// The probes' scripts, named, for checking where there is no Mac.
std::vector<std::pair<std::string, std::string>> probeScripts();

// `osascript -l JavaScript -e script`, with the self-check's environment.
Command jxaCommand(const std::string& osascript, const std::string& script);

}  // namespace tarnwick
