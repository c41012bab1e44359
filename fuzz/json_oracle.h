// What the JSON readers of the wizard are checked against: nlohmann's DOM
// parser, given the body as the readers are documented to read it, which
// is as node's JSON.parse reads it. Inside strings, each maximal subpart of
// ill-formed UTF-8 reads as U+FFFD and an escape of a lone surrogate as
// "\ufffd"; a number too large for a double, which only fails a reader
// where the wizard reads it, becomes 0 (which is as wrong there as the
// large number). The UTF-8 check here is
// Unicode's table of well-formed byte sequences (Table 3-7), written apart
// from the wizard's own decoder so that each checks the other.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzing {

// Stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)                 \
  do {                                   \
    if (!(cond)) ::fuzzing::fail(#cond); \
  } while (0)

// The length of the well-formed UTF-8 sequence at s[i], 0 if none.
inline size_t wellFormedLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  int lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xF0, 0xF4)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// One step of the WHATWG UTF-8 decoder (the Encoding Standard's, which
// node's JSON.parse reads bodies with) at s[i]: how many bytes it reads
// for one character or one U+FFFD (a "maximal subpart" of a sequence), and
// in *valid whether they were a character.
inline size_t whatwgStep(std::string_view s, size_t i, bool* valid) {
  int needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
  for (size_t k = i; k < s.size(); ++k) {
    const int b = static_cast<unsigned char>(s[k]);
    if (needed == 0) {
      *valid = true;
      if (b <= 0x7F) return 1;
      if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        *valid = false;
        return 1;
      }
      continue;
    }
    if (b < lower || b > upper) {
      *valid = false;  // this byte starts the next step
      return k - i;
    }
    lower = 0x80, upper = 0xBF;
    if (++seen == needed) return k - i + 1;
  }
  *valid = false;  // the body ends inside a sequence
  return s.size() - i;
}

// Each byte outside well-formed sequences as U+FFFD.
inline std::string mendUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = wellFormedLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

inline long hexUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    int h = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Whether `t` is a JSON number (RFC 8259's grammar).
inline bool isJSONNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The body as the readers read it, for a strict parser (see above), and
// the deepest nesting of its containers.
struct Mended {
  std::string text;
  int depth = 0;
};

inline Mended mendForDOM(std::string_view body) {
  Mended m;
  std::string& out = m.text;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        m.depth = std::max(m.depth, ++depth);
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (std::string_view("-0123456789").find(c) != std::string_view::npos) {
        const size_t end = body.find_first_not_of("+-.0123456789eE", i);
        const std::string token(body.substr(i, end - i));
        if (isJSONNumber(token) && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
          out += '0';
        } else {
          out += token;
        }
        i += token.size();
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const long unit = hexUnit(body, i);
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const long low = high ? hexUnit(body, i + 6) : -1;
      size_t n;
      if (high && low >= 0xDC00 && low <= 0xDFFF) {
        n = 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      } else {
        n = unit >= 0 ? 6 : i + 1 < body.size() ? 2 : 1;
      }
      out.append(body.substr(i, n));
      i += n;
    } else {
      bool valid = false;
      const size_t n = whatwgStep(body, i, &valid);
      out += valid ? body.substr(i, n) : "\xEF\xBF\xBD";
      i += n;
    }
  }
  return m;
}

// The DOM of `text`, or nothing where nlohmann refuses it.
inline std::optional<nlohmann::json> parseDOM(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace fuzzing
