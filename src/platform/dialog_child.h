// What both dialog backends share: running a dialog program to its end
// with its output captured, and writing to a progress window that may
// already be gone. A dialog program's standard error never reaches the
// wizard's own; it is kept to explain a failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/dialog.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tarnwick {

struct DialogRun {
  Error startErr;    // the program could not be started at all
  int exitCode = 0;  // -1 when it ended by a signal or its answer was too long
  Error status;      // "exit status N" / "signal: NAME", none for 0
  std::string output;
  std::string errorOutput;
};

// Starts `cmd`, writes `input` (may be empty) to its standard input while
// collecting both output streams, closes it and waits for the program. No
// order of reads and writes in the program can make both sides wait. An
// answer over 4 MiB is a failure ("answer longer than 4 MiB"); of standard
// error the last 64 KiB are kept.
DialogRun runDialogProgram(const Command& cmd, std::string_view input);

// A progress window run by a dialog program that takes one line per text
// on its standard input and ends at end of input. No call waits on the
// window: a text that finds the pipe full (a window that stopped reading)
// is dropped, since only the newest matters, and close() waits a bounded
// time: about 2 s for end of input, 1 s after SIGTERM, then SIGKILL; the
// program is always reaped. A window the user closed early is no failure.
class PipedProgress : public ProgressDialog {
 public:
  // `line` turns a text into the line the program reads, line break included.
  PipedProgress(Child child, std::function<std::string(const std::string&)> line)
      : child_(std::move(child)), line_(std::move(line)) {}
  ~PipedProgress() override { close(); }

  void setText(const std::string& text) override;
  void close() override;

 private:
  bool send(std::string_view data, size_t* written);

  Child child_;
  std::function<std::string(const std::string&)> line_;
  std::string unsent_;  // the rest of a line the pipe took only in part
  bool gone_ = false;
};

// Dialog programs end what they print with one line break.
std::string stripOneNewline(std::string text);

// The failure error: "<program> failed: exit status N: <its stderr>".
Error dialogFailure(std::string_view program, const DialogRun& run);

}  // namespace tarnwick
