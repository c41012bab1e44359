// Reading what "node --version" printed: parseSemverMajorMinor against a
// plain reading of what it documents ("v22.19.0" and "22.19" alike, white
// space around it, a sign allowed, the third piece never read, 64-bit
// numbers).
#include <cstdint>
#include <string>

#include "json_oracle.h"
#include "nodejs.h"

namespace {

// A decimal number with an optional sign that fits 64 bits.
bool readNumber(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > static_cast<__int128>(INT64_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  const tarnwick::SemverMajorMinor got = tarnwick::parseSemverMajorMinor(v);

  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  int64_t major = 0, minor = 0;
  bool ok = false;
  if (const size_t dot = v.find('.'); dot != std::string_view::npos) {
    const std::string_view rest = v.substr(dot + 1);
    ok = readNumber(v.substr(0, dot), &major) && readNumber(rest.substr(0, rest.find('.')), &minor);
  }
  FUZZ_CHECK(got.ok == ok);
  if (ok) FUZZ_CHECK(got.major == major && got.minor == minor);
  if (!ok) FUZZ_CHECK(got.major == 0 && got.minor == 0);
  return 0;
}
