// The built wizard where no dialog can be shown: it must end at once,
// silently and with status 0, at the welcome question.
#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarnwick {
namespace {

using testing::ScopedTempDir;

TEST(WizardBinaryTest, WithoutAnyDisplayEndsSilentlyWithStatusZero) {
  const std::string wizard = std::string(TARNWICK_BINARY_DIR) + "/tarnwick-setup";
  ASSERT_TRUE(fileExists(wizard)) << wizard;
  ScopedTempDir home;
  ScopedTempDir emptyBin;
  struct Case {
    const char* name;
    std::string path;
  };
  std::vector<Case> cases = {{"no zenity on PATH", emptyBin.path()}};
  const std::string zenity = lookPath("zenity");
  if (!zenity.empty()) {
    // zenity present but no display: it fails the way Cancel does.
    cases.push_back({"zenity without a display", zenity.substr(0, zenity.rfind('/'))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{wizard, {}, {"PATH=" + c.path, "HOME=" + home.path(), "TMPDIR=" + home.path()}};
    ProcessResult r = runProcess(cmd, Capture::combined);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, "");
    // GTK may leave ~/.cache behind; the wizard's own folders must not exist.
    EXPECT_FALSE(dirExists(home / ".tarnwick"));
    EXPECT_FALSE(dirExists(home / "Desktop"));
  }
}

// The HTTP stack is opened by the first request, not at start-up.
TEST(WizardBinaryTest, DoesNotLinkLibcurl) {
  const std::string wizard = std::string(TARNWICK_BINARY_DIR) + "/tarnwick-setup";
  const std::string ldd = lookPath("ldd");
  if (ldd.empty()) GTEST_SKIP() << "ldd is not installed";
  ProcessResult r = runProcess(Command{ldd, {wizard}, {"PATH=/usr/bin:/bin"}}, Capture::combined);
  ASSERT_FALSE(r.err) << r.err.text() << r.output;
  EXPECT_NE(r.output.find("libc.so"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("curl"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tarnwick
