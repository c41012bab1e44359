#include "nodejs.h"

#include <charconv>

#include "config.h"
#include "platform/process.h"

namespace tarnwick {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// A decimal signed 64-bit number: optional sign, then digits only.
bool parseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  // Parsing the digits with the sign in front keeps INT64_MIN in range.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end;
}

}  // namespace

SemverMajorMinor parseSemverMajorMinor(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const size_t firstDot = v.find('.');
  if (firstDot == std::string_view::npos) return {};
  const std::string_view majorText = v.substr(0, firstDot);
  std::string_view rest = v.substr(firstDot + 1);
  const std::string_view minorText = rest.substr(0, rest.find('.'));
  SemverMajorMinor r;
  if (!parseInt64(majorText, &r.major) || !parseInt64(minorText, &r.minor)) return {};
  r.ok = true;
  return r;
}

std::string nodeVersionRequirement() {
  return std::to_string(CFG.NodeMinMajor) + "." + std::to_string(CFG.NodeMinMinor) + "+";
}

NodeCheck checkNode() { return checkNode(productToolSite().prefixes); }

NodeCheck checkNode(const Prefixes& prefixes) {
  const std::string node = findExecutable("node", prefixes);
  if (node.empty()) return {};
  ProcessResult run = runProcess({node, {"--version"}, brewEnv(prefixes)}, Capture::stdoutOnly);
  if (run.err) return {};
  NodeCheck check{false, std::string(trimSpace(run.output))};
  const SemverMajorMinor v = parseSemverMajorMinor(check.version);
  if (!v.ok) return check;
  check.installed =
      v.major > CFG.NodeMinMajor || (v.major == CFG.NodeMinMajor && v.minor >= CFG.NodeMinMinor);
  return check;
}

}  // namespace tarnwick
