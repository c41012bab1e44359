// Node.js detection: run the node that findExecutable finds with
// "--version" in the tool environment and compare what it prints with the
// minimum version of the settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "homebrew.h"

namespace tarnwick {

struct NodeCheck {
  bool installed = false;  // a node of sufficient version ran
  std::string version;     // what it printed, trimmed; "" when none ran
};

NodeCheck checkNode();
NodeCheck checkNode(const Prefixes& prefixes);

struct SemverMajorMinor {
  int64_t major = 0;
  int64_t minor = 0;
  bool ok = false;
};

// "v22.19.0" and "22.19" alike; the third piece is never read.
SemverMajorMinor parseSemverMajorMinor(std::string_view v);

// "22.19+" with the settings' minimum.
std::string nodeVersionRequirement();

}  // namespace tarnwick
