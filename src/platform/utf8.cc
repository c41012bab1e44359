#include "platform/utf8.h"

#include <cstdint>

namespace tarnwick {

namespace {

// The sequence a byte at or past 0x80 starts, by Unicode's table 3-7: its
// length (0 when the byte starts none) and how many of its bytes, from the
// first on, are there and well formed.
struct Sequence {
  size_t len = 0;
  size_t wellFormed = 1;
};

Sequence sequenceAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  Sequence s;
  // The range the second byte must fall in; later ones are 0x80-0xBF. The
  // narrower ranges exclude overlong forms, surrogates and past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    s.len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    s.len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    s.len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return s;
  }
  while (s.wellFormed < s.len && i + s.wellFormed < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + s.wellFormed]);
    if (c < lo || c > hi) break;
    lo = 0x80, hi = 0xBF;
    ++s.wellFormed;
  }
  return s;
}

}  // namespace

size_t decodeUTF8(std::string_view text, size_t i, char32_t* cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  const Sequence s = sequenceAt(text, i);
  if (s.len == 0 || s.wellFormed < s.len) return 0;
  char32_t c = b & (0x7F >> s.len);
  for (size_t k = 1; k < s.len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *cp = c;
  return s.len;
}

size_t invalidUTF8Length(std::string_view text, size_t i) { return sequenceAt(text, i).wellFormed; }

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

bool hasControlChar(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace tarnwick
