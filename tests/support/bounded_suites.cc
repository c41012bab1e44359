// Every test of the suites below runs under a Deadline: they wait on child
// processes through the poll loop of src/platform/process_posix.cc, and a
// fault there (a loop that spins on a hang-up without data) would otherwise
// hold each of them until CTest's 300 s. Each takes under 3 s here, more
// under the sanitizers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/deadline.h"

namespace tarnwick::testing {
namespace {

constexpr const char* kBoundedSuites[] = {"Process", "OsascriptPanelTest"};
constexpr std::chrono::seconds kBound(30);

class BoundEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    for (const std::string suite : kBoundedSuites) {
      if (test.test_suite_name() == suite) {
        deadline_ = std::make_unique<Deadline>(suite + "." + test.name(), kBound);
      }
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override { deadline_.reset(); }

  std::unique_ptr<Deadline> deadline_;
};

// Appended before gtest_main's RUN_ALL_TESTS; the listener list owns it.
const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BoundEachTest);
  return true;
}();

}  // namespace
}  // namespace tarnwick::testing
