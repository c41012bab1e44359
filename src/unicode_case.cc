#include "unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarnwick {

namespace {

struct CaseRange {
  char32_t first;
  char32_t last;
  int32_t offset;
  uint32_t stride;
};

#include "unicode_case_table.inc"

template <size_t N>
char32_t mapThrough(const CaseRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CaseRange& r) { return c < r.first; });
  if (it == std::begin(table)) return cp;
  const CaseRange& r = *std::prev(it);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r.offset);
}

}  // namespace

std::wstring decodeUTF8Lossy(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeUTF8(text, i, &cp);
    if (len == 0) {
      cp = kReplacementChar;
      len = 1;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

char32_t simpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return mapThrough(kSimpleFoldRanges, cp);
}

char32_t simpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return mapThrough(kSimpleLowerRanges, cp);
}

}  // namespace tarnwick
