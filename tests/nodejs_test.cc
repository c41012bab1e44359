// Reading a Node.js version and deciding whether it is new enough.
#include "nodejs.h"

#include <gtest/gtest.h>

#include "prereq_support.h"

namespace tarnwick {
namespace {

using testing::PrereqSandbox;

TEST(ParseSemverMajorMinor, Table) {
  struct Case {
    std::string v;
    int64_t major, minor;
    bool ok;
  } cases[] = {
      {"v22.19.0", 22, 19, true},
      {"22.19", 22, 19, true},
      {"  v23.0.0\n", 23, 0, true},
      {"v22.19.0-nightly", 22, 19, true},
      {"v22.19.x", 22, 19, true},
      {"22.19.1.2.3", 22, 19, true},
      {"+22.-1", 22, -1, true},
      {"9223372036854775807.-9223372036854775808", INT64_MAX, INT64_MIN, true},
      {"9223372036854775808.0", 0, 0, false},  // out of range
      {"22", 0, 0, false},
      {"v22", 0, 0, false},
      {"22.x.1", 0, 0, false},
      {"vv22.19.0", 0, 0, false},
      {"V22.19.0", 0, 0, false},
      {"22.", 0, 0, false},
      {".19", 0, 0, false},
      {"22 .19", 0, 0, false},
      {"22.1_9", 0, 0, false},
      {"+-22.19", 0, 0, false},
      {"+.19", 0, 0, false},
      {"0x16.19", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    SemverMajorMinor got = parseSemverMajorMinor(c.v);
    EXPECT_EQ(got.ok, c.ok) << c.v;
    EXPECT_EQ(got.major, c.major) << c.v;
    EXPECT_EQ(got.minor, c.minor) << c.v;
  }
}

TEST(NodeVersionRequirement, ShowsTheMinimum) { EXPECT_EQ(nodeVersionRequirement(), "22.19+"); }

TEST(CheckNode, Table) {
  struct Case {
    const char* what;
    std::string script;  // "" for no node at all
    bool installed;
    std::string version;
  } cases[] = {
      {"sufficient", "echo v22.19.0", true, "v22.19.0"},
      {"newer major", "echo v23.0.0", true, "v23.0.0"},
      {"without v", "echo 22.19", true, "22.19"},
      {"error output is not read", "echo v1.0.0 >&2; echo v22.20.1", true, "v22.20.1"},
      {"too old minor", "echo v22.18.5", false, "v22.18.5"},
      {"too old major", "echo v21.99.0", false, "v21.99.0"},
      {"unparsable", "echo '  22  '", false, "22"},
      {"non-zero exit", "echo v22.19.0; exit 1", false, ""},
      {"blank output", "printf ' \\n\\t'", false, ""},
      {"killed", "kill -KILL $$", false, ""},
      {"missing", "", false, ""},
  };
  for (const auto& c : cases) {
    PrereqSandbox box;
    if (!c.script.empty()) box.install(box.p2, "node", "#!/bin/bash\n" + c.script + "\n");
    NodeCheck got = checkNode(box.prefixes());
    EXPECT_EQ(got.installed, c.installed) << c.what;
    EXPECT_EQ(got.version, c.version) << c.what;
  }
}

// node runs with the tool environment (prefix folders in front of PATH)
// and nothing on its input; one only on the wizard's PATH is found too.
TEST(CheckNode, RunsNodeInTheToolEnvironment) {
  PrereqSandbox box;
  testing::makeDir(box.p1 + "/bin");
  box.stub("node",
           "#!/bin/bash\n"
           "read -r line && { echo v0.0.1; exit; }\n"
           "case \"$PATH\" in\n"
           "  \"" +
               box.p1 + "/bin:" + box.p1 + "/sbin:" + box.stubs +
               "\") echo v22.19.0;;\n"
               "  *) echo v0.0.2;;\n"
               "esac\n");
  NodeCheck got = checkNode(box.prefixes());
  EXPECT_TRUE(got.installed) << got.version;
  EXPECT_EQ(got.version, "v22.19.0");
}

}  // namespace
}  // namespace tarnwick
