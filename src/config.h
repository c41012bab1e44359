// The wizard's built-in settings: the settings record CFG, the constant
// tables, the texts every stage shares and the shared values made at
// start-up. The endpoint addresses come from the build (CMake cache
// variables TARNWICK_*); nothing here is read at run time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_settings.h"

namespace tarnwick {

inline constexpr std::string_view kWizardTitle = "Tarnwick 安装配置工具（macOS）";

inline constexpr struct {
  std::string_view PlatformName;
  std::string_view APIBaseURLDefault;
  std::string_view PersonalCenterURL;
  int64_t NodeMinMajor;
  int64_t NodeMinMinor;
  int64_t TarnwickPort;
  std::string_view NPMRegistry;
  std::string_view NPMRegistryOfficial;
} CFG{
    "Plovera",
    TARNWICK_BUILD_API_BASE_URL_DEFAULT,
    TARNWICK_BUILD_PERSONAL_CENTER_URL,
    22,
    19,
    18789,
    TARNWICK_BUILD_NPM_REGISTRY,
    TARNWICK_BUILD_NPM_REGISTRY_OFFICIAL,
};

inline constexpr std::array<std::string_view, 2> apiCheckURLs = {
    TARNWICK_BUILD_API_CHECK_URL_1,
    TARNWICK_BUILD_API_CHECK_URL_2,
};

// Searched in this order; the launch script and the tool environment put
// their bin and sbin folders first on PATH in the same order.
inline constexpr std::array<std::string_view, 2> homebrewPrefixes = {
    TARNWICK_BUILD_HOMEBREW_PREFIX_1,
    TARNWICK_BUILD_HOMEBREW_PREFIX_2,
};

// Paired by position; the empty pair is Homebrew's own source.
inline constexpr std::array<std::string_view, 3> homebrewBottleDomains = {
    "",
    TARNWICK_BUILD_HOMEBREW_MIRROR_1,
    TARNWICK_BUILD_HOMEBREW_MIRROR_2,
};
inline constexpr std::array<std::string_view, 3> homebrewAPIDomains = {
    "",
    TARNWICK_BUILD_HOMEBREW_MIRROR_1 "/api",
    TARNWICK_BUILD_HOMEBREW_MIRROR_2 "/api",
};

inline constexpr std::string_view homebrewInstallURL = TARNWICK_BUILD_HOMEBREW_INSTALL_URL;

// Where Homebrew itself is installed from when its official install script
// cannot be fetched or leaves no brew: the two mirrors above, in the same
// order, each as its own help page says. Read again 2026-12-18:
//
// - Tsinghua TUNA, https://mirrors.tuna.tsinghua.edu.cn/help/homebrew/ and
//   /help/homebrew-bottles/: tuna/mirror-web _helpz/local/homebrew/zh.yaml
//   (`git: true`, so _helpz/generate.mjs makes its {{endpoint}}
//   https://mirrors.tuna.tsinghua.edu.cn/git/homebrew) rendering the text of
//   mirrorz-org/mirrorz-docs homebrew/homebrew.zh.md, and tuna/mirror-web
//   _helpz/local/homebrew-bottles/homebrew-bottles.zh.md. Install: export
//   HOMEBREW_BREW_GIT_REMOTE={{endpoint}}/brew.git and
//   HOMEBREW_CORE_GIT_REMOTE={{endpoint}}/homebrew-core.git, the bottles
//   page's HOMEBREW_API_DOMAIN and HOMEBREW_BOTTLE_DOMAIN, then
//   `git clone --depth=1 {{endpoint}}/install.git brew-install` and
//   `/bin/bash brew-install/install.sh`. The page asks for the Command Line
//   Tools first, and asks users to keep the two remotes (and the bottles
//   page the two domains) in their shell profile.
// - USTC, https://mirrors.ustc.edu.cn/help/brew.git.html (ustclug/mirrorhelp
//   docs/brew.git.md and docs/homebrew-bottles.md): export
//   HOMEBREW_BREW_GIT_REMOTE, HOMEBREW_BOTTLE_DOMAIN and HOMEBREW_API_DOMAIN,
//   then `/bin/bash -c "$(curl -fsSL
//   https://mirrors.ustc.edu.cn/misc/brew-install.sh)"`, its daily copy of
//   the install script; users keep the three in their profile. Its
//   homebrew-core.git was withdrawn in June 2026 (docs/homebrew-core.git.md),
//   so no core remote is set for it.
//
// `Installer` ending in ".git" is a repository holding install.sh, cloned
// as TUNA describes; any other address is the script itself, fetched as
// USTC describes. `GitBase` is the folder holding brew.git; `CoreGit` the
// mirror's homebrew-core.git, empty where its page documents none.
struct homebrewMirror {
  std::string_view Installer;
  std::string_view GitBase;
  std::string_view CoreGit;
  std::string_view BottleDomain;
  std::string_view APIDomain;
};
inline constexpr std::array<homebrewMirror, 2> homebrewInstallMirrors = {{
    {TARNWICK_BUILD_HOMEBREW_MIRROR_INSTALLER_1, TARNWICK_BUILD_HOMEBREW_MIRROR_GIT_1,
     TARNWICK_BUILD_HOMEBREW_MIRROR_CORE_GIT_1, homebrewBottleDomains[1], homebrewAPIDomains[1]},
    {TARNWICK_BUILD_HOMEBREW_MIRROR_INSTALLER_2, TARNWICK_BUILD_HOMEBREW_MIRROR_GIT_2,
     TARNWICK_BUILD_HOMEBREW_MIRROR_CORE_GIT_2, homebrewBottleDomains[2], homebrewAPIDomains[2]},
}};

// What bounds the Homebrew and Node.js install scripts, so that a source
// that stalls (accepts and never answers, or trickles) gives way to the next
// one and nothing they start outlives the wizard's wait.
//
// Downloads: curl's --connect-timeout, --speed-limit and --speed-time, on
// the command line for the scripts' own downloads and, through the file
// HOMEBREW_CURLRC names, for the downloads brew makes itself (bin/brew keeps
// HOMEBREW_* and drops everything else but a short list, GIT_* included;
// vendor-install.sh, utils/api.sh and utils/curl.rb pass an absolute
// HOMEBREW_CURLRC to curl with --config). git: GIT_HTTP_LOW_SPEED_LIMIT and
// GIT_HTTP_LOW_SPEED_TIME (git(1); http.lowSpeedLimit and http.lowSpeedTime),
// which reach the git that Homebrew's installer runs itself but not the git
// that brew runs. git has no connect limit of its own. An installer script
// is about 34 KB: its download may take ScriptSeconds and ScriptBytes.
//
// Attempts: each source's attempt (its download, its installer, and the
// check that the brew it left runs) is a process group of its own that ends
// after AttemptSeconds, or ToolsAttemptSeconds when it starts on a Mac
// without the Command Line Tools, which Homebrew's installer installs first
// (minutes of download). No attempt runs past StepSeconds after the step
// script started; one that is told to end gets GraceSeconds to do so.
struct installLimits {
  int ConnectSeconds;
  int LowSpeedBytes;
  int LowSpeedSeconds;
  int ScriptSeconds;
  int ScriptBytes;
  int AttemptSeconds;
  int ToolsAttemptSeconds;
  int StepSeconds;
  int GraceSeconds;
};
// The sandbox's build makes the low-speed window, the script download and
// the attempts short (cmake/Settings.cmake); the product's are 30, 60, 210
// and 180 seconds.
inline constexpr installLimits homebrewInstallLimits{
    .ConnectSeconds = 20,
    .LowSpeedBytes = 1000,
    .LowSpeedSeconds = TARNWICK_BUILD_LOW_SPEED_SECONDS,
    .ScriptSeconds = TARNWICK_BUILD_SCRIPT_DOWNLOAD_SECONDS,
    .ScriptBytes = 1 << 20,
    .AttemptSeconds = TARNWICK_BUILD_HOMEBREW_ATTEMPT_SECONDS,
    .ToolsAttemptSeconds = 540,
    .StepSeconds = 840,
    .GraceSeconds = 5,
};
// Node.js's attempts download no script and need no Command Line Tools.
inline constexpr installLimits nodeInstallLimits{
    .ConnectSeconds = 20,
    .LowSpeedBytes = 1000,
    .LowSpeedSeconds = TARNWICK_BUILD_LOW_SPEED_SECONDS,
    .ScriptSeconds = TARNWICK_BUILD_SCRIPT_DOWNLOAD_SECONDS,
    .ScriptBytes = 1 << 20,
    .AttemptSeconds = TARNWICK_BUILD_NODE_ATTEMPT_SECONDS,
    .ToolsAttemptSeconds = TARNWICK_BUILD_NODE_ATTEMPT_SECONDS,
    .StepSeconds = 540,
    .GraceSeconds = 5,
};

// The three-character prefix the key entry prompt names; never checked.
inline constexpr std::string_view apiKeyPrefix = TARNWICK_BUILD_KEY_PREFIX;

inline constexpr std::array<std::string_view, 7> modelPriority = {
    "claude", "gpt", "deepseek", "gemini", "qwen", "llama", "mistral"};

inline constexpr std::array<std::string_view, 3> sandboxOptions = {
    "标准（推荐）— 可执行文件操作和网络请求，适合大多数用户",
    "宽松 — 允许更多系统操作，适合开发者和高级用户",
    "严格 — 启用完整沙箱隔离，性能略低但最安全",
};

inline constexpr std::string_view nonChatModelPattern =
    "(?i)embed|dall-e|stable.?diff|flux|midjourney|sdxl|imagen|wanx|tts|whisper|speech|video|sora|"
    "veo|kling|runway|rerank|nano_banana|moderation";

// Each HTTP request as a whole (connect, redirects, body) may take this long.
inline constexpr std::chrono::seconds httpRequestTimeout{8};
// An answer's body, after decoding, may hold at most this many bytes.
inline constexpr size_t httpMaxBodyBytes = size_t{16} << 20;

// The longest path below the home folder that the wizard writes, or that
// another program opens by name afterwards (bash and Terminal the launch
// script, launchd the agent and its log, the system the bundle). A home
// folder that makes it longer than the system can open is refused before
// anything is written.
inline constexpr std::string_view longestArtefactPath =
    "Desktop/Tarnwick.app/Contents/Resources/AppIcon.icns";

// The application icon, embedded at build time from resources/AppIcon.icns.
extern const unsigned char iconICNSData[];
extern const size_t iconICNSSize;
inline std::string_view iconICNS() {
  return {reinterpret_cast<const char*>(iconICNSData), iconICNSSize};
}

}  // namespace tarnwick
