#include "utils.h"

#include "platform/process.h"

namespace tarnwick {

Error openBrowser(const std::string& url) {
  std::string open = lookPath("open");
  if (open.empty()) return Error("打开浏览器失败: 找不到 open 命令");
  if (Error err = startDetached({open, {url}, currentEnvironment()})) {
    return Error::wrap("打开浏览器失败: ", err);
  }
  return {};
}

}  // namespace tarnwick
