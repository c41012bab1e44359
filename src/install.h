// The Tarnwick package: installed globally with npm, from the mirror
// registry first and the official registry second.
#pragma once

#include "homebrew.h"
#include "platform/error.h"

namespace tarnwick {

Error installTarnwick();
Error installTarnwick(const Prefixes& prefixes);

}  // namespace tarnwick
