// UTF-8 decoding and the escapers that put outside text (model ids, keys,
// addresses, a server's error text) into JSON, error texts, bash and XML:
// the decoder agrees with Unicode's table of well-formed sequences, each
// escape reads back as the text it was given (invalid bytes as U+FFFD where
// the escape promises so), never holds what would end or change the
// surrounding syntax, and stays within a fixed multiple of the input.
#include <cstdint>
#include <string>

#include "json_oracle.h"
#include "platform/dialog_osascript.h"
#include "platform/error.h"
#include "platform/utf8.h"
#include "textfill.h"
#include "unicode_case.h"

namespace {

using fuzzing::mendUTF8;
using fuzzing::wellFormedLength;

bool isValidUTF8(std::string_view s) { return mendUTF8(s) == s; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at s[i]; -1 when they are not there.
long readHex(std::string_view s, size_t i, size_t count) {
  if (i + count > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < count; ++k) {
    const int h = hexDigit(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The bytes that quote()'s form stands for; nothing when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;  // a raw quote would end the form
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view meant = "\"\\\a\b\f\n\r\t\v";
    if (const size_t k = simple.find(e); k != std::string_view::npos) {
      out += meant[k];
      i += 2;
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      const long v = readHex(q, i + 2, n);
      if (v < 0) return std::nullopt;
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        tarnwick::appendUTF8(out, static_cast<char32_t>(v));
      }
      i += 2 + n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkDecoder(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = 0;
    const size_t n = tarnwick::decodeUTF8(text, i, &cp);
    FUZZ_CHECK(n == wellFormedLength(text, i));
    bool valid = false;
    const size_t step = fuzzing::whatwgStep(text, i, &valid);
    FUZZ_CHECK(valid == (n != 0));
    if (n == 0) {
      // One U+FFFD for each maximal subpart, as WHATWG decoders count them.
      FUZZ_CHECK(tarnwick::invalidUTF8Length(text, i) == step);
      continue;
    }
    FUZZ_CHECK(step == n);
    std::string again;
    tarnwick::appendUTF8(again, cp);
    FUZZ_CHECK(again == text.substr(i, n));
  }
  const std::wstring lossy = tarnwick::decodeUTF8Lossy(text);
  std::string back;
  for (wchar_t c : lossy) tarnwick::appendUTF8(back, static_cast<char32_t>(c));
  FUZZ_CHECK(back == mendUTF8(text));

  bool control = false, plistBad = !isValidUTF8(text);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) control = plistBad = true;
    if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      plistBad = true;
    }
  }
  FUZZ_CHECK(tarnwick::hasControlChar(text) == control);
  FUZZ_CHECK(tarnwick::plistSafe(text) == !plistBad);
}

// Every code point the first bytes name, written and read back.
void checkEncoder(std::string_view text) {
  for (size_t i = 0; i + 3 <= text.size(); i += 3) {
    const char32_t cp =
        ((static_cast<unsigned char>(text[i]) << 16) |
         (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2])) %
        0x110000;
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string out;
    tarnwick::appendUTF8(out, cp);
    char32_t back = 0;
    FUZZ_CHECK(out.size() == (cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u));
    FUZZ_CHECK(tarnwick::decodeUTF8(out, 0, &back) == out.size());
    FUZZ_CHECK(back == cp);
  }
}

void checkJSONEscape(std::string_view text) {
  const std::string out = tarnwick::jsonEscape(text);
  FUZZ_CHECK(out.size() <= 6 * text.size());
  FUZZ_CHECK(isValidUTF8(out));
  for (char c : out) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos);
  // Inside quotes it is one JSON string holding the text, mended.
  const auto parsed = fuzzing::parseDOM("\"" + out + "\"");
  FUZZ_CHECK(parsed && parsed->is_string());
  FUZZ_CHECK(parsed->get<std::string>() == mendUTF8(text));
}

void checkQuote(std::string_view text) {
  const std::string out = tarnwick::quote(text);
  FUZZ_CHECK(out.size() <= 10 * text.size() + 2);
  FUZZ_CHECK(isValidUTF8(out));
  FUZZ_CHECK(!tarnwick::hasControlChar(out));
  const auto back = unquote(out);
  FUZZ_CHECK(back && *back == text);
}

// A progress text for the macOS window: one ASCII line holding one JSON
// string, whatever the text.
void checkProgressLine(std::string_view text) {
  const std::string line = tarnwick::osascriptProgressLine(std::string(text));
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  const std::string literal = line.substr(0, line.size() - 1);
  for (char c : literal) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
  const auto parsed = fuzzing::parseDOM(literal);
  FUZZ_CHECK(parsed && parsed->is_string());
  const std::string back = parsed->get<std::string>();
  FUZZ_CHECK(isValidUTF8(back));
  if (isValidUTF8(text)) FUZZ_CHECK(back == text);
  FUZZ_CHECK(literal.size() <= 6 * text.size() + 2);
}

void checkShellAndXML(std::string_view text) {
  // bashEscape: a backslash before each of \ " $ ` and nothing else.
  const std::string escaped = tarnwick::bashEscape(text);
  std::string unescaped;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '\\') {
      FUZZ_CHECK(i + 1 < escaped.size());
      const char next = escaped[++i];
      FUZZ_CHECK(next == '\\' || next == '"' || next == '$' || next == '`');
      unescaped += next;
    } else {
      FUZZ_CHECK(c != '"' && c != '$' && c != '`');
      unescaped += c;
    }
  }
  FUZZ_CHECK(unescaped == text);

  // bashWord: plain, or one single-quoted word with each ' as '\''.
  const std::string word = tarnwick::bashWord(text);
  if (word == text) {
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789/._-") == std::string_view::npos);
  } else {
    std::string read;
    bool quoted = false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '\'') {
        quoted = !quoted;
      } else if (!quoted) {
        FUZZ_CHECK(word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '\'');
        read += word[++i];
      } else {
        read += word[i];
      }
    }
    FUZZ_CHECK(!quoted);
    FUZZ_CHECK(read == text);
  }

  // xmlEscape: the three entities and nothing raw that markup reads.
  const std::string xml = tarnwick::xmlEscape(text);
  FUZZ_CHECK(xml.find_first_of("<>") == std::string::npos);
  std::string plain;
  for (size_t i = 0; i < xml.size();) {
    if (xml[i] != '&') {
      plain += xml[i++];
    } else if (xml.compare(i, 5, "&amp;") == 0) {
      plain += '&', i += 5;
    } else if (xml.compare(i, 4, "&lt;") == 0) {
      plain += '<', i += 4;
    } else {
      FUZZ_CHECK(xml.compare(i, 4, "&gt;") == 0);
      plain += '>', i += 4;
    }
  }
  FUZZ_CHECK(plain == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDecoder(text);
  checkEncoder(text);
  checkJSONEscape(text);
  checkQuote(text);
  checkShellAndXML(text);
  checkProgressLine(text);
  return 0;
}
