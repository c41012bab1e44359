#include <thread>

#include "platform/clock.h"

namespace tarnwick {

namespace {
class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tarnwick
