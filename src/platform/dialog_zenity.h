// The dialog backend for Linux desktops: every dialog is one run of GNOME's
// zenity, started by argument vector (never through a shell) with the
// locale set to UTF-8, the exit-code overrides removed from its
// environment, and its standard error captured. Exit status 1 is the
// user's cancel, unless zenity says that it could not open the display.
#pragma once

#include <memory>
#include <string>

#include "platform/dialog.h"
#include "platform/dialog_child.h"

namespace tarnwick {

// `zenityPath` is the program to run; "" (not found) makes every dialog
// fail at once with an error.
std::unique_ptr<Dialogs> makeZenityDialogs(std::string zenityPath);

// What a finished zenity run answers: its output less the one line break
// zenity ends it with for status 0; the user's cancel for status 1, unless
// zenity said that it could not open the display; a failure otherwise.
Result<std::string> zenityAnswer(DialogRun run);

}  // namespace tarnwick
