#include "mac_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace tarnwick {

namespace {

int failures = 0;

struct Latency {
  std::vector<long long> ms;
  bool late = false;  // a probe started looking only after the request
};
std::map<std::string, Latency> latencies;
const char* const kKinds[] = {"question", "information", "error", "entry", "progress", "list"};

}  // namespace

void report(const char* verdict, const std::string& name, const std::string& detail) {
  std::printf("%-4s %s%s%s\n", verdict, name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (std::string(verdict) == "FAIL") ++failures;
}

int failedChecks() { return failures; }

std::string recordLatency(const std::string& kind, long long requestedAt, long long firstLookAt,
                          long long seenAt) {
  Latency& l = latencies[kind];
  const long long ms = std::max(0LL, seenAt - requestedAt);
  l.ms.push_back(ms);
  const bool late = firstLookAt > requestedAt;
  l.late = l.late || late;
  return std::string(late ? "at most " : "") + std::to_string(ms) + " ms";
}

void reportLatencies() {
  for (const char* kind : kKinds) {
    auto it = latencies.find(kind);
    if (it == latencies.end() || it->second.ms.empty()) continue;
    std::vector<long long> ms = it->second.ms;
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    const long long median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    std::printf(
        "time %s: %lld ms median, %lld ms max, from the request to the window on screen "
        "(%zu shown%s)\n",
        kind, median, ms.back(), n,
        it->second.late ? "; some only upper bounds: the probe looked late" : "");
  }
  std::fflush(stdout);
}

Watchdog::Watchdog(std::string name, std::chrono::seconds limit)
    : thread_([this, name, limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
          report("FAIL", name, "still on screen after " + std::to_string(limit.count()) + " s");
          std::_Exit(1);
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_one();
  thread_.join();
}

}  // namespace tarnwick
