// The world an install body runs in, for tests that run it with bash: the
// step script around it as Terminal runs it, stand-ins for curl, git and
// xcode-select that serve installers from a table (a missing entry refuses,
// as an unreachable host does), installers that record the variables they
// ran with, and a brew that answers `brew config` alone.
#pragma once

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "fakes.h"
#include "homebrew.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "prereq_support.h"
#include "support/deadline.h"

namespace tarnwick::testing {

// The product's limits, spelled out so that the tests do not follow a
// build's settings (the sandbox's build makes them short).
constexpr installLimits kHomebrewLimits{.ConnectSeconds = 20,
                                        .LowSpeedBytes = 1000,
                                        .LowSpeedSeconds = 30,
                                        .ScriptSeconds = 60,
                                        .ScriptBytes = 1 << 20,
                                        .AttemptSeconds = 210,
                                        .ToolsAttemptSeconds = 540,
                                        .StepSeconds = 840,
                                        .GraceSeconds = 5};
constexpr installLimits kNodeLimits{.ConnectSeconds = 20,
                                    .LowSpeedBytes = 1000,
                                    .LowSpeedSeconds = 30,
                                    .ScriptSeconds = 60,
                                    .ScriptBytes = 1 << 20,
                                    .AttemptSeconds = 180,
                                    .ToolsAttemptSeconds = 180,
                                    .StepSeconds = 540,
                                    .GraceSeconds = 5};

// Two mirrors as the product's are laid out: a repository to clone with a
// core remote, and a script without one.
constexpr homebrewMirror kTestMirrors[] = {
    {"https://one.example/git/homebrew/install.git", "https://one.example/git/homebrew",
     "https://one.example/git/homebrew/homebrew-core.git", "https://one.example/homebrew-bottles",
     "https://one.example/homebrew-bottles/api"},
    {"https://two.example/misc/brew-install.sh", "https://two.example", "",
     "https://two.example/homebrew-bottles", "https://two.example/homebrew-bottles/api"},
};
inline const std::string kOfficialInstaller = "https://install.example/install.sh";

struct StepRun {
  std::string log;  // what the window showed (the install log)
  std::string dir;  // the step folder
  ProcessResult result;
  double seconds = 0;
};

// Runs `body` as Terminal runs it: its step script (writeStepScript)
// started as `/bin/bash dir/run.sh` (so $0 names it) with exactly `env`.
// The step script for `body` written to run.sh in a new folder `dir`, with
// its log and done marker there; its path. sudo's password prompts are for
// the Terminal window and are left out.
inline std::string writeStepScript(const std::string& dir, std::string body) {
  for (size_t at; (at = body.find("/usr/bin/sudo -v")) != std::string::npos;)
    body.replace(at, 16, ":");
  makeDir(dir);
  writeExecutable(dir + "/run.sh", stepScript(body, dir + "/install.log", dir + "/done"));
  return dir + "/run.sh";
}

inline StepRun runStepScript(const std::string& dir, std::string body,
                             const std::vector<std::string>& env) {
  writeStepScript(dir, std::move(body));
  Deadline bound("the step script in " + dir, std::chrono::seconds(120));
  const auto began = std::chrono::steady_clock::now();
  StepRun run{"", dir, runProcess({"/bin/bash", {dir + "/run.sh"}, env}, Capture::combined)};
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.log = readFile(dir + "/install.log");
  return run;
}

class HomebrewWorld {
 public:
  // What a served installer does after recording how it ran (a process it
  // leaves keeps running after it has put brew in place).
  enum Installer { refuses, cut, runsWithoutBrew, putsBrokenBrew, putsBrew, hangs, leavesAProcess };

  ScopedTempDir t;

  explicit HomebrewWorld(bool tools = true) {
    for (const char* d : {"bin", "served", "p1", "p2"}) makeDir(t / d);
    // curl ... URL prints the installer served at URL, or its first two
    // lines and then fails as a broken transfer does (curl: 18).
    writeExecutable(t / "bin/curl", R"sh(#!/bin/bash
k="$T/served/$(printf %s "${@: -1}" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -f "$k" ] || { echo "curl: (7) Failed to connect" >&2; exit 7; }
if [ -f "$k.cut" ]; then head -n 2 "$k"; echo "curl: (18) transfer closed" >&2; exit 18; fi
cat "$k"
)sh");
    // git clone --depth=1 URL DEST copies the repository served at URL;
    // every call is recorded with the git settings it had.
    writeExecutable(t / "bin/git", R"sh(#!/bin/bash
echo "git $* [${GIT_CONFIG_KEY_0-}=${GIT_CONFIG_VALUE_0-} ${GIT_CONFIG_KEY_1-}=${GIT_CONFIG_VALUE_1-}]" >> "$T/git.log"
[ "$1 $2" = "clone --depth=1" ] || exit 2
k="$T/served/$(printf %s "$3" | tr -c A-Za-z0-9 _)"
cat "$k.name" >> "$T/requests.log"
[ -d "$k" ] || { echo "fatal: unable to access '$3'" >&2; exit 128; }
cp -R "$k" "$4"
)sh");
    writeExecutable(t / "bin/xcode-select",
                    tools ? "#!/bin/sh\necho /Library/Developer/CommandLineTools\n"
                          : "#!/bin/sh\necho 'xcode-select: error: unable to get active "
                            "developer directory' >&2\nexit 2\n");
    // brew answers `config` alone: what the body asks of it is recorded.
    for (const auto& [name, config] :
         {std::pair<const char*, const char*>{"brew-works", "echo 'HOMEBREW_VERSION: 4.6.0'"},
          {"brew-broken", "echo 'Error: Failed to install Homebrew Portable Ruby' >&2; exit 1"}}) {
      writeExecutable(t / name, std::string("#!/bin/sh\necho \"$*\" >> \"$T/brew.log\"\n") +
                                    "[ \"$*\" = config ] || { echo \"Error: Unknown command: $*\" "
                                    ">&2; exit 1; }\n" +
                                    config + "\n");
    }
  }

  Prefixes prefixes() const { return {t / "p1", t / "p2"}; }

  // `url` serves an installer named `name` (a repository holding install.sh
  // when `repository`) that records the Homebrew variables it ran with to
  // attempts.log and its whole Homebrew, git and INTERACTIVE environment to
  // env-NAME, runs `extra`, and then does `what`.
  void serve(const std::string& url, const std::string& name, Installer what, bool repository,
             const std::string& extra = "") {
    std::string key = url;
    for (char& ch : key)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    ASSERT_FALSE(writeFile(t / ("served/" + key + ".name"), name + "\n", 0644));
    if (what == refuses) return;
    if (what == cut) {
      ASSERT_FALSE(writeFile(t / ("served/" + key + ".cut"), "", 0644));
    }
    std::string script =
        "#!/bin/bash\n"
        "echo \"" +
        name +
        " brew=${HOMEBREW_BREW_GIT_REMOTE-unset} "
        "core=${HOMEBREW_CORE_GIT_REMOTE-unset} api=${HOMEBREW_API_DOMAIN-unset} "
        "bottle=${HOMEBREW_BOTTLE_DOMAIN-unset} ni=${NONINTERACTIVE-unset}\" >> "
        "\"$T/attempts.log\"\n"
        "env | grep -E '^(HOMEBREW_|GIT_|INTERACTIVE=|ALL_PROXY=)' | LC_ALL=C sort > \"$T/env-" +
        name + "\"\n" + extra;
    if (what == leavesAProcess) script += "sleep 1000 >/dev/null 2>&1 &\necho $! >> \"$T/pids\"\n";
    if (what == putsBrew || what == cut || what == leavesAProcess)
      script += "mkdir -p \"$T/p1/bin\" && cp \"$T/brew-works\" \"$T/p1/bin/brew\"\n";
    if (what == putsBrokenBrew)
      script += "mkdir -p \"$T/p1/bin\" && cp \"$T/brew-broken\" \"$T/p1/bin/brew\"\n";
    if (what == hangs)
      script += "sleep 1000 &\necho $! >> \"$T/pids\"\necho $$ >> \"$T/pids\"\nsleep 1000\n";
    if (repository) {
      makeDir(t / ("served/" + key));
      ASSERT_FALSE(writeFile(t / ("served/" + key + "/install.sh"), script, 0644));
    } else {
      ASSERT_FALSE(writeFile(t / ("served/" + key), script, 0644));
    }
  }

  // The official installer and the two test mirrors', as "official", "one"
  // (a repository) and "two".
  void serveSources(Installer official, Installer first, Installer second) {
    serve(kOfficialInstaller, "official", official, false);
    serve(std::string(kTestMirrors[0].Installer), "one", first, true);
    serve(std::string(kTestMirrors[1].Installer), "two", second, false);
  }

  // The environment of the Terminal window: T names the world, the
  // stand-ins come first on PATH; `extra` adds what a profile exports.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"T=" + t.path(), "PATH=" + (t / "bin") + ":/usr/bin:/bin",
                                    "HOME=" + t.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  StepRun run(const std::string& body, const std::vector<std::string>& extra = {}) const {
    return runStepScript(t / "step", body, env(extra));
  }

  bool brewInstalled() const {
    return fileExists(t / "p1/bin/brew") || fileExists(t / "p2/bin/brew");
  }
};

}  // namespace tarnwick::testing
