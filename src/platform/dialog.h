// Native dialogs: the only way the wizard talks to the user. Every call
// blocks until the user answers, except progress dialogs, which stay on
// screen until closed. A cancelled dialog (cancel button, window closed)
// returns the error "dialog canceled"; a dialog that cannot be shown
// returns another error and never hangs. The backend is chosen at build
// time (zenity on Linux, osascript on macOS).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnwick {

inline constexpr const char* kDialogCanceled = "dialog canceled";

enum class Icon { none, error, warning, information, question };

struct QuestionDialog {
  std::string text;
  std::string title;
  std::string okLabel;
  std::string cancelLabel;
  Icon icon = Icon::none;
};

// Information and error dialogs: one button, labelled "OK" when okLabel is
// empty. Their result is never used.
struct MessageDialog {
  std::string text;
  std::string title;
  std::string okLabel;
  Icon icon = Icon::none;
};

struct EntryDialog {
  std::string prompt;
  std::string title;
  bool hidden = false;  // typed text shown as a password field
};

// Nothing chosen in advance; confirming with nothing chosen gives "".
struct ListDialog {
  std::string prompt;
  std::vector<std::string> items;
  std::string title;
};

// An indeterminate progress window without a cancel button. setText()
// never waits on the window; close() waits until the window is gone, for
// a few seconds at most, and is also called by the destructor.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  virtual void setText(const std::string& text) = 0;
  virtual void close() = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // None when accepted; otherwise the cancel or failure error.
  virtual Error question(const QuestionDialog& d) = 0;
  virtual Error information(const MessageDialog& d) = 0;
  virtual Error error(const MessageDialog& d) = 0;
  virtual Result<std::string> entry(const EntryDialog& d) = 0;
  virtual Result<std::string> list(const ListDialog& d) = 0;
  virtual Result<std::unique_ptr<ProgressDialog>> progress(const std::string& title) = 0;
};

// The backend this build uses.
std::unique_ptr<Dialogs> makeSystemDialogs();

}  // namespace tarnwick
