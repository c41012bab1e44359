// Finding the tools the wizard installs (in the Homebrew prefixes first,
// then on the wizard's own PATH), the tool environment handed to node and
// npm, the Terminal step runner that runs an install body in a visible
// Terminal window and waits for its done marker, and the Homebrew and
// Node.js install bodies that run there.
//
// Every operation that looks at the Homebrew prefixes has an overload that
// takes them, so that tests can point it at folders of their own; the
// product uses homebrewPrefixes from config.h.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace tarnwick {

using Prefixes = std::vector<std::string>;

// What the prerequisite steps look at outside themselves: the Homebrew
// prefixes, in order of preference, and the clock the Terminal waits use.
struct ToolSite {
  Prefixes prefixes;
  Clock* clock;
};
ToolSite productToolSite();

// The path of `name` in a prefix's bin folder (any non-folder counts) or,
// failing that, on the wizard's PATH (absolute results only); "" if none.
std::string findExecutable(std::string_view name);
std::string findExecutable(std::string_view name, const Prefixes& prefixes);
std::string findBrew();
std::string findBrew(const Prefixes& prefixes);
bool checkTarnwickInstalled();
bool checkTarnwickInstalled(const Prefixes& prefixes);

// The wizard's environment with each present prefix's bin and sbin put at
// the front of PATH. Built anew on every call.
std::vector<std::string> brewEnv();
std::vector<std::string> brewEnv(const Prefixes& prefixes);

using ProgressFn = std::function<void(const std::string&)>;

// The step script: the body in a subshell, its output teed to the install
// log, its exit status written to the done marker.
std::string stepScript(std::string_view body, std::string_view logPath, std::string_view donePath);

// Writes the step script to a new owner-only step folder in the temporary
// folder, has Terminal open it, and waits until the done marker appears or
// `timeout` passes, handing a countdown to `onProgress` (may be empty)
// before every two-second pause.
Error runInteractiveTerminalScript(std::string_view body, std::chrono::nanoseconds timeout,
                                   const ProgressFn& onProgress);
Error runInteractiveTerminalScript(std::string_view body, std::chrono::nanoseconds timeout,
                                   const ProgressFn& onProgress, Clock& clock);

inline constexpr std::chrono::seconds homebrewInstallTimeout{900};
inline constexpr std::chrono::seconds nodeInstallTimeout{600};

// Every attempt of a step has ended, its grace included, a minute before the
// wizard stops waiting (Terminal takes a moment to start the script). With
// the Command Line Tools present, each Homebrew attempt gets its whole
// budget unless the password prompts between them take long.
static_assert(homebrewInstallLimits.StepSeconds + homebrewInstallLimits.GraceSeconds + 55 <=
              homebrewInstallTimeout.count());
static_assert(3 * homebrewInstallLimits.AttemptSeconds <= homebrewInstallLimits.StepSeconds);
static_assert(nodeInstallLimits.StepSeconds + nodeInstallLimits.GraceSeconds + 55 <=
              nodeInstallTimeout.count());
static_assert(3 * nodeInstallLimits.AttemptSeconds <= nodeInstallLimits.StepSeconds);

// The Homebrew install body: Homebrew's official installer first; then,
// while no attempt has left a brew that runs, each mirror's installer in
// turn with that mirror's git remotes and package sources. Each source is
// one attempt within `limits`.
std::string homebrewInstallBody(std::string_view installURL, const Prefixes& prefixes,
                                std::span<const homebrewMirror> mirrors,
                                const installLimits& limits = homebrewInstallLimits);
// Runs the install body in Terminal unless brew is present, then looks for
// brew again.
Error ensureHomebrewInteractive(const ProgressFn& onProgress);
Error ensureHomebrewInteractive(const ProgressFn& onProgress, const ToolSite& site);

// The body that installs node with brew, trying each package source in
// turn (an empty bottle domain is Homebrew's own source), each attempt
// within `limits`.
std::string nodeInstallBody(std::string_view brewPath,
                            std::span<const std::string_view> bottleDomains,
                            std::span<const std::string_view> apiDomains,
                            const installLimits& limits = nodeInstallLimits);
Error installNode();
Error installNode(const ToolSite& site);

}  // namespace tarnwick
