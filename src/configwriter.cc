#include "configwriter.h"

namespace tarnwick {

std::string tarnwickHome() { return ".tarnwick"; }
Error writeConfig(const std::string&, const std::string&, const std::string&, bool) {
  return Error("not built yet: writeConfig");
}
Error writeLaunchScript() { return Error("not built yet: writeLaunchScript"); }

}  // namespace tarnwick
