#include "homebrew.h"

#include <cstdio>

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

// One mirror attempt, run only while no prefix holds brew. The mirror's
// variables live in a subshell: the attempts before and after never see
// them. Homebrew keeps the mirror as its git remote, so `brew update`
// goes on using it without anything written to the user's profile.
constexpr char kMirrorAttempt[] =
    "if {{missing}}; then\n"
    "  echo \"Homebrew 尚未安装成功，正在尝试通过镜像安装：{{installer}}\"\n"
    "  /usr/bin/sudo -v\n"
    "  (\n"
    "    export HOMEBREW_BREW_GIT_REMOTE=\"{{git}}/brew.git\"\n"
    "    export HOMEBREW_CORE_GIT_REMOTE=\"{{git}}/homebrew-core.git\"\n"
    "    export HOMEBREW_API_DOMAIN=\"{{api}}\"\n"
    "    export HOMEBREW_BOTTLE_DOMAIN=\"{{bottles}}\"\n"
    "{{run}}"
    "  )\n"
    "  if {{found}}; then\n"
    "    echo \"Homebrew 已通过镜像安装，今后 brew update 也将从该镜像（{{git}}）更新。\"\n"
    "  fi\n"
    "fi\n";

// A mirror that publishes the installer as a repository: clone it shallow
// and run its install.sh, as the mirror's help page does.
constexpr char kCloneAndRun[] =
    "    dir=\"$(mktemp -d)\" && git clone --depth=1 \"{{installer}}\" \"$dir/brew-install\" &&\n"
    "      /bin/bash \"$dir/brew-install/install.sh\"\n"
    "    rm -rf \"$dir\"\n";
constexpr char kFetchAndRun[] = "    /bin/bash -c \"$(curl -fsSL \"{{installer}}\")\"\n";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string homebrewInstallBody(std::string_view installURL) {
  return homebrewInstallBody(installURL, {}, {});
}

std::string homebrewInstallBody(std::string_view installURL, const Prefixes& prefixes,
                                std::span<const homebrewMirror> mirrors) {
  // Homebrew's installer checks sudo with `sudo -n` when NONINTERACTIVE is
  // set and gives up without cached credentials; `sudo -v` asks for the
  // password in the window first.
  std::string body =
      "echo \"正在安装 Homebrew，过程中若弹出系统安装窗口（Xcode "
      "命令行工具）或要求输入开机密码，请按提示操作。\"\n"
      "/usr/bin/sudo -v\n"
      "export NONINTERACTIVE=1\n"
      "/bin/bash -c \"$(curl -fsSL ";
  body += installURL;
  body += ")\"";
  if (mirrors.empty() || prefixes.empty()) return body;

  std::string missing, found;
  for (const auto& prefix : prefixes) {
    const std::string brew = "\"" + bashEscape(joinPath({prefix, "bin", "brew"})) + "\" ]";
    missing += (missing.empty() ? "[ ! -e " : " && [ ! -e ") + brew;
    found += (found.empty() ? "[ -e " : " || [ -e ") + brew;
  }
  body += "\n";
  for (const auto& m : mirrors) {
    const std::string installer = bashEscape(m.Installer);
    const std::string run =
        fillTemplate(endsWith(m.Installer, ".git") ? kCloneAndRun : kFetchAndRun,
                     {{"installer", installer}});
    body += fillTemplate(kMirrorAttempt, {{"missing", missing},
                                          {"found", found},
                                          {"installer", installer},
                                          {"git", bashEscape(m.GitBase)},
                                          {"api", bashEscape(m.APIDomain)},
                                          {"bottles", bashEscape(m.BottleDomain)},
                                          {"run", run}});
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
