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

// Limits on every download the Homebrew install body makes itself, so that
// a source that stalls (accepts and never answers, or trickles) gives way to
// the next one. A stalled official source, a stalled first mirror and a
// working second mirror cost about two low-speed windows (tests/e2e
// test_scenarios.py, HomebrewWhenGitHubStalls). curl: --connect-timeout,
// --speed-limit and --speed-time; git: GIT_HTTP_LOW_SPEED_LIMIT and
// GIT_HTTP_LOW_SPEED_TIME (git(1), the same as http.lowSpeedLimit and
// http.lowSpeedTime in bytes per second), which reach the git that
// Homebrew's installer runs as well. git has no connect limit of its own.
inline constexpr int homebrewConnectTimeoutSeconds = 20;
inline constexpr int homebrewLowSpeedBytes = 1000;
inline constexpr int homebrewLowSpeedSeconds = 30;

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
