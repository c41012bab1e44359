// A bound on a stretch of a test, for code whose fault would spin or block
// in this process, where a stand-in's own `timeout` cannot reach: past the
// bound the test binary ends with a message naming what overran, in seconds
// rather than at CTest's limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::testing {

class Deadline {
 public:
  explicit Deadline(std::string what, std::chrono::seconds bound = std::chrono::seconds(10))
      : watcher_([this, what = std::move(what), bound] {
          std::unique_lock<std::mutex> lock(mu_);
          if (met_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fprintf(stderr, "%s: did not end within %lld s\n", what.c_str(),
                       static_cast<long long>(bound.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    met_.notify_one();
    watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable met_;
  bool done_ = false;
  std::thread watcher_;  // last: starts once the rest is there
};

}  // namespace tarnwick::testing
