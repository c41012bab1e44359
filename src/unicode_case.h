// Unicode text helpers for model ids: UTF-8 decoding that never fails,
// Unicode's simple case folding (what a case-insensitive pattern compares)
// and simple lower-case mapping (what the model order sorts by). The tables
// are generated from the Unicode Character Database by
// tools/gen_unicode_case.py; no ICU is needed.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace tarnwick {

// Code points are held in wchar_t so that std::wregex can match them.
static_assert(sizeof(wchar_t) == 4, "wchar_t must hold a whole code point");

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code points of `text`; each byte that is not part of a valid UTF-8
// sequence becomes one U+FFFD.
std::wstring decodeUTF8Lossy(std::string_view text);

char32_t simpleFold(char32_t cp);
char32_t simpleLower(char32_t cp);

}  // namespace tarnwick
