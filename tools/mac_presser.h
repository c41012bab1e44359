// The list dialog has no give-up time: the self-check answers it with a
// key that System Events presses (mac_probes.h). A presser that is refused,
// finds no dialog, or whose key does not close it must not leave the check
// waiting on a dialog nobody will answer: the dialog is closed at once and
// the reason kept.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "mac_probes.h"

namespace tarnwick {

class PresserMonitor {
 public:
  // Watches `presser`, which looks for a window titled `title`.
  PresserMonitor(RunningPresser presser, std::string title);
  // Called once the dialog has ended, always; then why it failed ("" when
  // the key did its job) and what the presser saw.
  std::string dialogEnded(Pressed* pressed);

 private:
  void watch(RunningPresser presser);

  std::string title_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool dialogDone_ = false;
  Pressed pressed_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace tarnwick
