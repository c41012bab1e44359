// The dialog backend for macOS: every dialog is one run of
// `osascript -l JavaScript` with a generated script. Every text reaches the
// script as a JSON string literal in pure ASCII, so quotes, backslashes,
// line breaks, U+2028/U+2029 and Chinese all arrive unchanged; the script
// comes on standard input, never through a shell. The script exits with
// kOsascriptCanceledStatus for the user's cancel (error -128) alone,
// whatever osascript prints on standard error; any other error of the
// script is printed on standard error and ends it with status 2, and
// osascript's own failures end it with status 1.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialog.h"

namespace tarnwick {

inline constexpr int kOsascriptCanceledStatus = 3;

// `givingUpAfter` > 0 is for unattended checks only: question, message and
// entry dialogs then close by themselves after that many seconds, as if
// nothing had been typed or pressed (AppleScript's "giving up after").
std::unique_ptr<Dialogs> makeOsascriptDialogs(std::string osascriptPath, int givingUpAfter = 0);

// The script a dialog runs: its parameters as one JSON object on the first
// line, "var P = {...};", then the fixed code for its kind. Exposed so that
// tests can check that each one parses.
std::string osascriptQuestionScript(const QuestionDialog& d, int givingUpAfter = 0);
std::string osascriptMessageScript(const MessageDialog& d, bool isError, int givingUpAfter = 0);
std::string osascriptEntryScript(const EntryDialog& d, int givingUpAfter = 0);
std::string osascriptListScript(const ListDialog& d);
std::string osascriptProgressScript(const std::string& title);

// The item a list dialog's answer names: the answer is the item's index in
// decimal digits and nothing else, and less than `count`; nothing for any
// other answer.
std::optional<size_t> osascriptListChoice(std::string_view answer, size_t count);

// One text update for a running progress window: a JSON string literal in
// ASCII and a line break, so that no text can split the line.
std::string osascriptProgressLine(const std::string& text);

}  // namespace tarnwick
