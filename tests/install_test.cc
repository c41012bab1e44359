// Installing the Tarnwick package with npm: mirror first, official second.
#include "install.h"

#include <gtest/gtest.h>

#include "config.h"
#include "prereq_support.h"

namespace tarnwick {
namespace {

using testing::PrereqSandbox;
using testing::readFile;

// A stand-in npm that logs its arguments and PATH per run, then behaves as
// $MIRROR_DOES / $OFFICIAL_DOES says for the registry it was given.
std::string npmStandIn(const std::string& log, const std::string& mirror,
                       const std::string& official) {
  return "#!/bin/bash\n"
         "printf '%s|' \"$@\" >> \"" +
         log + "\"; echo \"PATH=$PATH\" >> \"" + log +
         "\"\n"
         "if [ \"$5\" = \"" +
         std::string(CFG.NPMRegistry) + "\" ]; then\n" + mirror + "\nelse\n" + official + "\nfi\n";
}

std::string call(std::string_view registry, const std::string& path) {
  return "install|-g|tarnwick@latest|--registry|" + std::string(registry) +
         "|--ignore-scripts|PATH=" + path + "\n";
}

TEST(InstallTarnwick, TriesTheMirrorThenTheOfficialRegistry) {
  const std::string official(CFG.NPMRegistryOfficial);
  struct Case {
    const char* what;
    std::string mirror, official;
    int calls;
    std::string err, cause;
  } cases[] = {
      {"mirror succeeds", "exit 0", "exit 1", 1, "", ""},
      {"mirror fails, official succeeds", "echo mirror broke; exit 1", "exit 0", 2, "", ""},
      {"both fail: the official one's error with its whole output", "echo mirror broke; exit 1",
       "echo out1; echo err1 >&2; echo out2; exit 7", 2,
       "镜像 " + official + " 安装失败: exit status 7\nout1\nerr1\nout2\n", "exit status 7"},
      {"killed by a signal", "exit 1", "echo partial; kill -KILL $$", 2,
       "镜像 " + official + " 安装失败: signal: killed\npartial\n", "signal: killed"},
  };
  for (const auto& c : cases) {
    PrereqSandbox box;
    const std::string log = box.root / "npm.log";
    box.install(box.p2, "npm", npmStandIn(log, c.mirror, c.official));
    const std::string toolPath = box.p2 + "/bin:" + box.p2 + "/sbin:" + box.stubs;

    Error err = installTarnwick(box.prefixes());
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(err.cause().text(), c.cause) << c.what;
    std::string want = call(CFG.NPMRegistry, toolPath);
    if (c.calls == 2) want += call(CFG.NPMRegistryOfficial, toolPath);
    EXPECT_EQ(readFile(log), want) << c.what;
  }
}

// The first attempt makes a Homebrew bin folder appear; the second
// attempt's PATH already has it.
TEST(InstallTarnwick, EachAttemptGetsAFreshToolEnvironment) {
  PrereqSandbox box;
  const std::string log = box.root / "npm.log";
  box.stub("npm", npmStandIn(log, "/bin/mkdir " + box.p1 + "/bin; exit 1", "exit 0"));
  ASSERT_FALSE(installTarnwick(box.prefixes()));
  EXPECT_EQ(readFile(log),
            call(CFG.NPMRegistry, box.stubs) +
                call(CFG.NPMRegistryOfficial, box.p1 + "/bin:" + box.p1 + "/sbin:" + box.stubs));
}

TEST(InstallTarnwick, NoNpmAnywhere) {
  PrereqSandbox box;
  box.install(box.p1, "node", "#!/bin/bash\n");
  EXPECT_EQ(installTarnwick(box.prefixes()).text(), "未找到 npm（Node.js 安装可能未生效）");
}

}  // namespace
}  // namespace tarnwick
