// The self-check's keyboard table: does a dialog take the keys a person
// types the moment it shows, after another application had the front? One
// line a row, "keys after APP":
//   Finder    in front, a window of an empty folder open;
//   Terminal  in front, keys typed into it less than 2 s before the dialog
//             is asked for (as after an install step, where the user has
//             just typed a password);
//   TextEdit  in front with a document window.
// Each row shows the wizard's hidden entry dialog, and a key sender types
// into it through System Events without making anything frontmost or
// focusing anything (mac_probes.h, startKeys). The row passes when the
// dialog returns exactly the keys typed. Its line always says what the
// sender saw as the keys went: the frontmost application, whether the
// dialog's text field had the focus, and the layer of the dialog's window
// with the windows in front of it.
//
// Keys that miss the dialog land where they do no harm: in a folder window
// with nothing to select, a Terminal window running a sink the table ends,
// a document in a temporary folder.
#pragma once

#include <string>

#include "mac_probes.h"

namespace tarnwick {

struct KeysSetup {
  std::string osascript;
  std::string open = "/usr/bin/open";
  int giveUp = 2;  // the self-check's; a row's dialog waits a little longer
};

// Runs the table, reporting one line a row.
void checkKeys(const KeysSetup& setup);

// The verdict ("ok" or "FAIL") and detail of one row: `keys` typed into
// the dialog `title` shown after `app`, which had keys typed into it at
// `typedAt` (0: none) before the dialog was asked for at `requestedAt`.
struct KeysVerdict {
  const char* verdict;
  std::string detail;
};
KeysVerdict judgeKeys(const std::string& app, const std::string& title, const std::string& keys,
                      const Result<std::string>& answer, const Result<KeysSent>& sent,
                      long long typedAt, long long requestedAt);

}  // namespace tarnwick
