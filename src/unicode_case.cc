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

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the byte there does not start one.
size_t decodeOne(std::string_view text, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  char32_t c;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cont & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

}  // namespace

std::wstring decodeUTF8Lossy(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeOne(text, i, &cp);
    if (len == 0) {
      cp = kReplacementChar;
      len = 1;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeOne(text, i, &cp);
    if (len == 0) {
      appendUTF8(out, kReplacementChar);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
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
