// UTF-8 decoding, one sequence at a time: what every escaper and the
// model-id handling share; and the check for control characters that an
// address or a key must not hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The length of the valid UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF) and its code point in *cp; 0 when the byte
// there does not start one.
size_t decodeUTF8(std::string_view text, size_t i, char32_t* cp);

// Where decodeUTF8 finds no sequence at text[i]: how many bytes there one
// U+FFFD stands for, at least 1. That is the longest start of a valid
// sequence (Unicode's "maximal subpart"), as WHATWG decoders such as
// node's read it: "\xE6\x97" before a quote is one U+FFFD, "\xE0\x80\xAF"
// (an overlong "/") three.
size_t invalidUTF8Length(std::string_view text, size_t i);

// Appends the UTF-8 form of `cp`.
void appendUTF8(std::string& out, char32_t cp);

// Whether `text` holds a C0 control character (U+0000-U+001F) or DEL.
bool hasControlChar(std::string_view text);

}  // namespace tarnwick
