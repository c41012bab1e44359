// macOS builds show their dialogs through the system's own osascript.
#include "platform/dialog.h"
#include "platform/dialog_osascript.h"

namespace tarnwick {

std::unique_ptr<Dialogs> makeSystemDialogs() { return makeOsascriptDialogs("/usr/bin/osascript"); }

}  // namespace tarnwick
