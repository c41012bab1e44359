// How the macOS self-check reports: one line per check, its verdict ("ok",
// "FAIL" or "skip") first, and at the end one "time" line per dialog kind
// with the milliseconds from a request to its window on screen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {

void report(const char* verdict, const std::string& name, const std::string& detail);

// How many checks failed so far.
int failedChecks();

// Records the time from `requestedAt` to `seenAt` (epochMs()) for `kind`
// and returns it as text: "at most" when the probe first looked only at
// `firstLookAt`, after the request.
std::string recordLatency(const std::string& kind, long long requestedAt, long long firstLookAt,
                          long long seenAt);

// The "time" lines: median and maximum per kind, in the order dialogs
// are shown; none for a kind never seen.
void reportLatencies();

// A dialog that never closes would hold the check up forever: after
// `limit` the check named `name` fails and the whole check ends.
class Watchdog {
 public:
  Watchdog(std::string name, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tarnwick
