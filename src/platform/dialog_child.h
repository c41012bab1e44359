// What both dialog backends share: running a dialog program to its end
// with its output captured, and writing to a progress window that may
// already be gone. A dialog program's standard error never reaches the
// wizard's own; it is kept to explain a failure.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/process.h"

namespace tarnwick {

struct DialogRun {
  Error startErr;    // the program could not be started at all
  int exitCode = 0;  // -1 when it ended by a signal
  Error status;      // "exit status N" / "signal: NAME", none for 0
  std::string output;
  std::string errorOutput;
};

// Starts `cmd`, writes `input` (may be empty) to its standard input, closes
// it and waits for the program, collecting both output streams.
DialogRun runDialogProgram(const Command& cmd, std::string_view input);

// Child::write with SIGPIPE held back for this thread, so that a window the
// user closed early cannot end the wizard whatever the signal's disposition.
Error writeIgnoringBrokenPipe(Child& child, std::string_view data);
// Child::writeAvailable the same way: never waits, never raises SIGPIPE.
Result<size_t> writeAvailableIgnoringBrokenPipe(Child& child, std::string_view data);

// Dialog programs end what they print with one line break.
std::string stripOneNewline(std::string text);

// The failure error: "<program> failed: exit status N: <its stderr>".
Error dialogFailure(std::string_view program, const DialogRun& run);

}  // namespace tarnwick
