// A monotonic clock and sleeping, behind an interface so that tests of the
// waiting loops can run on a clock of their own.
#pragma once

#include <chrono>

namespace tarnwick {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

Clock& systemClock();

}  // namespace tarnwick
