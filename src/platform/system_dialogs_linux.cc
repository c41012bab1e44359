// Linux builds show their dialogs with zenity, looked up once on the
// search path; without it every dialog fails at once.
#include "platform/dialog.h"
#include "platform/dialog_zenity.h"
#include "platform/process.h"

namespace tarnwick {

std::unique_ptr<Dialogs> makeSystemDialogs() { return makeZenityDialogs(lookPath("zenity")); }

}  // namespace tarnwick
