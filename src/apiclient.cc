#include "apiclient.h"

#include "config.h"

namespace tarnwick {

std::string resolveBaseURL() { return std::string(CFG.APIBaseURLDefault); }

Error nonChatModelReStatus() { return {}; }

}  // namespace tarnwick
