#include "homebrew.h"

#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "platform/fs.h"
#include "platform/process.h"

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

Error installNode() { return installNode(productToolSite()); }

Error installNode(const ToolSite& site) {
  const std::string brew = findBrew(site.prefixes);
  if (brew.empty()) return Error("未找到 brew");
  return runInteractiveTerminalScript(
      nodeInstallBody(brew, homebrewBottleDomains, homebrewAPIDomains), nodeInstallTimeout,
      [](const std::string&) {}, *site.clock);
}

}  // namespace tarnwick
