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
// order, each as its own help page says.
//
// - Tsinghua TUNA, https://mirrors.tuna.tsinghua.edu.cn/help/homebrew/
//   (its text is mirrorz-org/mirrorz-help contents/homebrew.mdx; read
//   2026-12-16): set HOMEBREW_BREW_GIT_REMOTE and HOMEBREW_CORE_GIT_REMOTE
//   to the mirror's brew.git and homebrew-core.git, HOMEBREW_API_DOMAIN and
//   HOMEBREW_BOTTLE_DOMAIN to its bottles, then
//   `git clone --depth=1 <mirror>/install.git brew-install` and
//   `/bin/bash brew-install/install.sh`. <mirror> is TUNA's
//   https://mirrors.tuna.tsinghua.edu.cn/git/homebrew, the folder its own
//   earlier help page gives for brew.git and homebrew-core.git
//   (tuna/mirror-web _posts/help/1970-01-01-homebrew.md).
// - USTC, https://mirrors.ustc.edu.cn/help/brew.git.html (ustclug/mirrorhelp
//   docs/brew.git.md; read 2026-12-16): export the same four variables
//   (brew.git, homebrew-core.git, homebrew-bottles, homebrew-bottles/api),
//   then `/bin/bash -c "$(curl -fsSL
//   https://mirrors.ustc.edu.cn/misc/brew-install.sh)"`, its daily copy of
//   the install script.
//
// `Installer` ending in ".git" is a repository holding install.sh, cloned
// as TUNA describes; any other address is the script itself, fetched as
// USTC describes. `GitBase` is the folder holding brew.git and
// homebrew-core.git.
struct homebrewMirror {
  std::string_view Installer;
  std::string_view GitBase;
  std::string_view BottleDomain;
  std::string_view APIDomain;
};
inline constexpr std::array<homebrewMirror, 2> homebrewInstallMirrors = {{
    {TARNWICK_BUILD_HOMEBREW_MIRROR_INSTALLER_1, TARNWICK_BUILD_HOMEBREW_MIRROR_GIT_1,
     homebrewBottleDomains[1], homebrewAPIDomains[1]},
    {TARNWICK_BUILD_HOMEBREW_MIRROR_INSTALLER_2, TARNWICK_BUILD_HOMEBREW_MIRROR_GIT_2,
     homebrewBottleDomains[2], homebrewAPIDomains[2]},
}};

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
