#include "install.h"

#include <array>
#include <string>

#include "config.h"
#include "platform/process.h"

namespace tarnwick {

Error installTarnwick() { return installTarnwick(productToolSite().prefixes); }

Error installTarnwick(const Prefixes& prefixes) {
  const std::string npm = findExecutable("npm", prefixes);
  if (npm.empty()) return Error("未找到 npm（Node.js 安装可能未生效）");

  const std::array<std::string_view, 2> registries = {CFG.NPMRegistry, CFG.NPMRegistryOfficial};
  Error lastErr;
  for (std::string_view registry : registries) {
    // A fresh tool environment each time: a Homebrew folder that appeared
    // meanwhile is on the next attempt's PATH.
    Command cmd{npm,
                {"install", "-g", "tarnwick@latest", "--registry", std::string(registry),
                 "--ignore-scripts"},
                brewEnv(prefixes)};
    ProcessResult run = runProcess(cmd, Capture::combined);
    if (!run.err) return {};
    lastErr =
        Error::wrap("镜像 " + std::string(registry) + " 安装失败: ", run.err, "\n" + run.output);
  }
  return lastErr;
}

}  // namespace tarnwick
