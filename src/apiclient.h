// The Plovera service: its API base address, the model list client, the
// non-chat pattern and the chat-model filter and order.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick {

// The current API base address from the remote configuration document, or
// the built-in one. Never fails, shows nothing.
std::string resolveBaseURL();

// Whether the non-chat pattern compiled at start-up; the error quotes the
// pattern text.
Error nonChatModelReStatus();

}  // namespace tarnwick
