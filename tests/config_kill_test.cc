// The configuration file when the wizard is killed while writing it: a
// child process rewrites it over and over, alternating two contents, and
// is killed with SIGKILL after a random delay. Whatever moment the kill
// hits, the file must be one of the two contents whole, owner-only, and any
// temporary file left behind must be owner-only too; the next write that
// completes removes them all.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "configwriter.h"
#include "fakes.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;

struct Values {
  const char* base;
  const char* key;
  const char* model;
  bool strict;
};
// Contents of different lengths, so that a file cut short or mixed from
// both cannot pass for either.
const Values kOld{"https://old.example", "sk-old-key-0001", "gpt-4o", false};
const Values kNew{"https://new.example/proxy/path", "sk-new-key-0002-longer-than-the-old-one",
                  "claude-sonnet-4", true};

Error write(const Values& v) { return writeConfig(v.base, v.key, v.model, v.strict); }

TEST(ConfigUnderSigkill, TheFileIsAlwaysOneWholeVersionAndOwnerOnly) {
  ScopedTempDir home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  const std::string dir = home / ".tarnwick";
  const std::string file = dir + "/tarnwick.json";

  ASSERT_FALSE(write(kNew));
  const std::string newText = readFile(file);
  ASSERT_FALSE(write(kOld));
  const std::string oldText = readFile(file);
  ASSERT_NE(oldText.size(), newText.size());

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  size_t leftovers = 0;  // after the last kill
  // Goes on past 60 kills until one leaves a file behind.
  for (; (kills < 60 || leftovers == 0) && std::chrono::steady_clock::now() < deadline; ++kills) {
    // The child says when its first two writes are done, and the delay
    // counts from then: on a loaded machine the start of a child (under
    // the sanitizers) can take longer than the longest delay, and a kill
    // before the first write tests nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const char started = 1;
      if (write(kNew) || write(kOld) || ::write(ready[1], &started, 1) != 1) ::_exit(3);
      ::close(ready[1]);
      for (;;) {
        if (write(kNew) || write(kOld)) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char started = 0;
    // Nothing to read (0) when the child ended first: the status below says so.
    while (::read(ready[0], &started, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delayMicros(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: status " << status;

    const std::string text = readFile(file);
    EXPECT_TRUE(text == oldText || text == newText)
        << "after kill " << kills << " the file holds " << text.size() << " bytes:\n"
        << text;
    EXPECT_EQ(testing::fileMode(file), 0600u) << "after kill " << kills;
    leftovers = testing::listDir(dir).size() - 1;
    // Each write removes what earlier kills left: only the killed write's
    // own file may be there.
    EXPECT_LE(leftovers, 1u) << "after kill " << kills;
    for (const std::string& name : testing::listDir(dir)) {
      if (name == "tarnwick.json") continue;
      EXPECT_EQ(name.rfind("tarnwick.json.tmp-", 0), 0u) << name;
      EXPECT_EQ(testing::fileMode(dir + "/" + name) & 077, 0u) << name << " is readable by others";
    }
  }
  ASSERT_EQ(leftovers, 1u) << "no kill in " << kills << " hit a write";

  // The next completed write removes what the killed one left.
  ASSERT_FALSE(write(kNew));
  EXPECT_EQ(testing::listDir(dir), std::vector<std::string>{"tarnwick.json"});
}

}  // namespace
}  // namespace tarnwick
