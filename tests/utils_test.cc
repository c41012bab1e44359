#include "utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeExecutable;

TEST(OpenBrowser, StartsOpenFromThePathWithTheWizardsEnvironment) {
  ScopedTempDir dir;
  const std::string record = dir / "record";
  // Written whole by rename, so that the test never reads half of it.
  writeExecutable(dir / "open",
                  "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$TARNWICK_MARK\" > \"" + record +
                      ".tmp\" && /bin/mv \"" + record + ".tmp\" \"" + record + "\"\n");
  ScopedEnv path("PATH", dir.path().c_str());
  ScopedEnv mark("TARNWICK_MARK", "from-the-wizard");

  EXPECT_FALSE(openBrowser("https://example.test/tools/dashboard.html?a=1&b=2"));
  // Not waited for: the record appears some time after the call.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(record),
            "1|https://example.test/tools/dashboard.html?a=1&b=2|from-the-wizard");
}

TEST(OpenBrowser, FailsWhenThereIsNoOpenCommand) {
  ScopedTempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_EQ(openBrowser("https://example.test").text(), "打开浏览器失败: exec: \"open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tarnwick
