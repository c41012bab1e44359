#include "homebrew.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "textfill.h"

namespace tarnwick {

ToolSite productToolSite() {
  return {Prefixes(homebrewPrefixes.begin(), homebrewPrefixes.end()), &systemClock()};
}

std::string findExecutable(std::string_view name) {
  return findExecutable(name, productToolSite().prefixes);
}

std::string findExecutable(std::string_view name, const Prefixes& prefixes) {
  // A prefix's bin folder is Homebrew's own: whatever lies there is taken
  // without asking for an execute bit.
  for (const auto& prefix : prefixes) {
    std::string candidate = joinPath({prefix, "bin", name});
    if (fileExists(candidate)) return candidate;
  }
  std::string found = lookPath(name);
  if (found.empty() || found.front() != '/') return "";
  return found;
}

std::string findBrew() { return findExecutable("brew"); }
std::string findBrew(const Prefixes& prefixes) { return findExecutable("brew", prefixes); }

bool checkTarnwickInstalled() { return !findExecutable("tarnwick").empty(); }
bool checkTarnwickInstalled(const Prefixes& prefixes) {
  return !findExecutable("tarnwick", prefixes).empty();
}

std::vector<std::string> brewEnv() { return brewEnv(productToolSite().prefixes); }

std::vector<std::string> brewEnv(const Prefixes& prefixes) {
  std::vector<std::string> env = currentEnvironment();
  std::string parts;
  for (const auto& prefix : prefixes) {
    std::string bin = joinPath({prefix, "bin"});
    if (!dirExists(bin)) continue;
    // sbin goes with bin, present or not.
    parts += bin + ":" + joinPath({prefix, "sbin"}) + ":";
  }
  if (parts.empty()) return env;

  const std::string entry = "PATH=" + parts + getEnv("PATH");
  std::vector<std::string> result;
  result.reserve(env.size() + 1);
  bool replaced = false;
  for (auto& e : env) {
    // Every entry named exactly PATH; PATHX or path stay as they are.
    if (e.size() >= 5 && e.compare(0, 5, "PATH=") == 0) {
      result.push_back(entry);
      replaced = true;
    } else {
      result.push_back(std::move(e));
    }
  }
  if (!replaced) result.push_back(entry);
  return result;
}

namespace {

// One mirror attempt, run only while no attempt has left a working brew.
// The mirror's variables live in a subshell: the attempts before and after
// never see them. The subshell ends with status 0 only when a brew is in a
// prefix and answers `brew config` in the mirror's environment: unlike
// `brew --version`, which brew.sh answers in bash alone, it needs the Ruby
// that brew pins, which mirrors have been seen to lack. Git never prompts
// (a 401 would otherwise ask for a user name in the window that has just
// asked for the login password), and no credential helper answers for it.
constexpr char kMirrorAttempt[] =
    "{{guard}}"
    "  echo \"Homebrew 尚未安装成功，正在尝试通过镜像安装：{{installer}}\"\n"
    "  /usr/bin/sudo -v\n"
    "  if (\n"
    "{{exports}}"
    "    export GIT_TERMINAL_PROMPT=0 GIT_HTTP_LOW_SPEED_LIMIT={{lowbytes}} "
    "GIT_HTTP_LOW_SPEED_TIME={{lowtime}}\n"
    "{{run}}"
    "    brew=\"\"\n"
    "    for candidate in {{brews}}; do\n"
    "      if [ -z \"$brew\" ] && [ -x \"$candidate\" ]; then brew=\"$candidate\"; fi\n"
    "    done\n"
    "    if [ -z \"$brew\" ]; then\n"
    "      echo \"该镜像未能装好 Homebrew，尝试下一个...\"\n"
    "      exit 1\n"
    "    fi\n"
    "    if ! \"$brew\" config >/dev/null; then\n"
    "      echo \"该镜像装好的 brew 无法运行（brew config 失败，常见原因是镜像缺少 Homebrew 所需的 "
    "Ruby），尝试下一个...\"\n"
    "      exit 1\n"
    "    fi\n"
    "  ); then\n"
    "    brew_ready=1\n"
    "    echo \"Homebrew 已通过镜像安装，brew 可以正常运行：{{installer}}\"\n"
    "    echo \"brew update 更新 brew 本身时会继续使用该镜像；brew install 下载软件包时只在设置了下面几行时"
    "使用该镜像，这些设置在本窗口关闭后即失效。\"\n"
    "    echo \"如需今后继续使用该镜像，请按镜像帮助页的说明，把下面几行加入 shell 的 profile 设置（如 "
    "~/.zprofile）；本工具不会替您修改：\"\n"
    "{{keep}}"
    "  fi\n"
    "fi\n";

// Before a mirror that needs git: on a Mac without the developer tools,
// /usr/bin/git is a stub that fails and opens Apple's install dialog, while
// the next attempt's installer starts a headless install of the same tools.
// `xcode-select -p` answers without opening anything (Homebrew's brew.sh
// asks it for the same reason before touching xcrun).
constexpr char kGuardNeedingGit[] =
    "if [ -z \"$brew_ready\" ] && ! xcode-select -p >/dev/null 2>&1; then\n"
    "  echo \"这台 Mac 尚未安装 Xcode 命令行工具，跳过需要 git 的镜像：{{installer}}\"\n"
    "elif [ -z \"$brew_ready\" ]; then\n";
constexpr char kGuard[] = "if [ -z \"$brew_ready\" ]; then\n";

// A mirror that publishes the installer as a repository: clone it shallow
// and run its install.sh, as the mirror's help page does.
constexpr char kCloneAndRun[] =
    "    dir=\"$(mktemp -d)\" && git -c credential.helper= clone --depth=1 \"{{installer}}\" "
    "\"$dir/brew-install\" &&\n"
    "      /bin/bash \"$dir/brew-install/install.sh\"\n"
    "    rm -rf \"$dir\"\n";
// A mirror that publishes the script itself: run only what arrived whole,
// and never follow a redirect to another scheme.
constexpr char kFetchAndRun[] =
    "    installer=\"$(curl -fsSL {{limits}} \"{{installer}}\")\" &&\n"
    "      /bin/bash -c \"$installer\"\n";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string curlLimits() {
  return "--connect-timeout " + std::to_string(homebrewConnectTimeoutSeconds) +
         " --speed-limit " + std::to_string(homebrewLowSpeedBytes) + " --speed-time " +
         std::to_string(homebrewLowSpeedSeconds);
}

// curl's options that keep a download, redirects included, on the
// address's own scheme: https in the product (loopback tests use http).
std::string sameScheme(std::string_view url) {
  const std::string scheme = bashEscape(url.substr(0, url.find(':')));
  return " --proto =" + scheme + " --proto-redir =" + scheme;
}

}  // namespace

std::string homebrewInstallBody(std::string_view installURL) {
  return homebrewInstallBody(installURL, {}, {});
}

std::string homebrewInstallBody(std::string_view installURL, const Prefixes& prefixes,
                                std::span<const homebrewMirror> mirrors) {
  // Homebrew's installer checks sudo with `sudo -n` when NONINTERACTIVE is
  // set and gives up without cached credentials; `sudo -v` asks for the
  // password in the window first. The official script runs only when its
  // download ended with status 0: a transfer cut midway must not run the
  // lines that arrived. Like the mirrors' scripts, it never follows a
  // redirect to another scheme.
  std::string body =
      "echo \"正在安装 Homebrew，过程中若弹出系统安装窗口（Xcode "
      "命令行工具）或要求输入开机密码，请按提示操作。\"\n"
      "/usr/bin/sudo -v\n"
      "export NONINTERACTIVE=1\n"
      "installer=\"$(curl -fsSL " +
      curlLimits() + sameScheme(installURL) + " ";
  body += installURL;
  body += ")\" && /bin/bash -c \"$installer\"";
  if (mirrors.empty() || prefixes.empty()) return body;

  std::string found, brews;
  for (const auto& prefix : prefixes) {
    const std::string brew = "\"" + bashEscape(joinPath({prefix, "bin", "brew"})) + "\"";
    found += (found.empty() ? "[ -e " : " || [ -e ") + brew + " ]";
    brews += (brews.empty() ? "" : " ") + brew;
  }
  body += "\nbrew_ready=\"\"\nif " + found + "; then brew_ready=1; fi\n";
  for (const auto& m : mirrors) {
    const std::string installer = bashEscape(m.Installer);
    const bool clone = endsWith(m.Installer, ".git");
    const std::string run = fillTemplate(
        clone ? kCloneAndRun : kFetchAndRun,
        {{"installer", installer}, {"limits", curlLimits() + sameScheme(m.Installer)}});
    // The same lines set the mirror for this attempt and are shown to the
    // user as the ones to keep: the mirror's page names each of them.
    std::vector<std::pair<std::string, std::string>> vars = {
        {"HOMEBREW_BREW_GIT_REMOTE", std::string(m.GitBase) + "/brew.git"}};
    if (!m.CoreGit.empty()) vars.emplace_back("HOMEBREW_CORE_GIT_REMOTE", m.CoreGit);
    vars.emplace_back("HOMEBREW_API_DOMAIN", m.APIDomain);
    vars.emplace_back("HOMEBREW_BOTTLE_DOMAIN", m.BottleDomain);
    std::string exports, keep;
    for (const auto& [name, value] : vars) {
      exports += "    export " + name + "=\"" + bashEscape(value) + "\"\n";
      keep += "    echo " + bashWord("  export " + name + "=\"" + value + "\"") + "\n";
    }
    body += fillTemplate(kMirrorAttempt,
                         {{"guard", fillTemplate(clone ? kGuardNeedingGit : kGuard,
                                                 {{"installer", installer}})},
                          {"installer", installer},
                          {"exports", exports},
                          {"lowbytes", std::to_string(homebrewLowSpeedBytes)},
                          {"lowtime", std::to_string(homebrewLowSpeedSeconds)},
                          {"run", run},
                          {"brews", brews},
                          {"keep", keep}});
  }
  return body;
}

Error ensureHomebrewInteractive(const ProgressFn& onProgress) {
  return ensureHomebrewInteractive(onProgress, productToolSite());
}

Error ensureHomebrewInteractive(const ProgressFn& onProgress, const ToolSite& site) {
  if (!findBrew(site.prefixes).empty()) return {};
  const std::string body =
      homebrewInstallBody(homebrewInstallURL, site.prefixes, homebrewInstallMirrors);
  if (Error err =
          runInteractiveTerminalScript(body, homebrewInstallTimeout, onProgress, *site.clock)) {
    return err;
  }
  if (findBrew(site.prefixes).empty()) {
    return Error("Homebrew 安装未完成或失败，请查看 Terminal 窗口输出后重试");
  }
  return {};
}

std::string nodeInstallBody(std::string_view brewPath,
                            std::span<const std::string_view> bottleDomains,
                            std::span<const std::string_view> apiDomains) {
  std::string body = "BREW=" + bashQuote(brewPath) + "\n";
  for (size_t i = 0; i < bottleDomains.size(); ++i) {
    const std::string_view bottle = bottleDomains[i];
    const std::string_view api = i < apiDomains.size() ? apiDomains[i] : std::string_view();
    if (bottle.empty()) {
      body +=
          "echo \"尝试官方源安装 Node.js...\"\n"
          "unset HOMEBREW_BOTTLE_DOMAIN HOMEBREW_API_DOMAIN\n";
    } else {
      body += "echo \"尝试镜像安装 Node.js：" + std::string(bottle) + "...\"\n";
      body += "export HOMEBREW_BOTTLE_DOMAIN=" + bashQuote(bottle) + "\n";
      body += "export HOMEBREW_API_DOMAIN=" + bashQuote(api) + "\n";
    }
    body +=
        "if \"$BREW\" install node; then echo \"Node.js 安装成功\"; exit 0; fi\n"
        "echo \"本条源失败，尝试下一个...\"\n";
  }
  body += "echo \"所有源均安装失败\"; exit 1\n";
  return body;
}

Error installNode() { return installNode(productToolSite()); }

Error installNode(const ToolSite& site) {
  const std::string brew = findBrew(site.prefixes);
  if (brew.empty()) return Error("未找到 brew");
  return runInteractiveTerminalScript(
      nodeInstallBody(brew, homebrewBottleDomains, homebrewAPIDomains), nodeInstallTimeout,
      [](const std::string&) {}, *site.clock);
}

}  // namespace tarnwick
