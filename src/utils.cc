#include "utils.h"

#include "platform/process.h"

namespace tarnwick {

Error openBrowser(const std::string& url) {
  Result<Command> open = systemCommand("open", {url});
  if (open.err) return Error::wrap("打开浏览器失败: ", open.err);
  if (Error err = startDetached(open.value)) return Error::wrap("打开浏览器失败: ", err);
  return {};
}

}  // namespace tarnwick
