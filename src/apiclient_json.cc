#include "apiclient_json.h"

#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// The body as the parser is given it, a few bytes at a time, mended and
// bounded on the way: nothing is copied whole.
class LenientSource {
 public:
  explicit LenientSource(std::string_view text) : text_(text) { fill(); }

  bool atEnd() const { return pos_ == len_; }
  char peek() const { return unit_[pos_]; }
  void advance() {
    if (++pos_ == len_) fill();
  }
  bool overBounds() const { return overBounds_; }

 private:
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The length of the JSON number at text[at], 0 when what starts there is
  // not one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, each part as
  // long as it goes, as the parser reads it.
  static size_t numberLength(std::string_view text, size_t at) {
    size_t i = at;
    auto digits = [&] {
      const size_t from = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      return i > from;
    };
    if (text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
      ++i;
    } else if (!digits()) {
      return 0;
    }
    if (i < text.size() && text[i] == '.' && (++i, !digits())) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (!digits()) return 0;
    }
    return i - at;
  }

  // The code unit of a "\uXXXX" escape at `at`, or -1.
  long escapedUnit(size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      int h = hexValue(text_[i]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    return unit;
  }

  void take(size_t n) { emit(text_.data() + next_, n, n); }
  void emit(const char* bytes, size_t n, size_t consumed) {
    std::memcpy(unit_, bytes, n);
    len_ = n;
    next_ += consumed;
  }

  // The next unit: a character, an escape, a number, or the mended form of
  // any of them.
  void fill() {
    pos_ = len_ = 0;
    if (overBounds_ || next_ >= text_.size()) return;
    const char c = text_[next_];
    if (inString_) {
      fillInString(c);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // No reader looks at a number's value, and the parser would refuse
      // one past a double's range: each goes to it as "0". One that is not
      // well formed the parser would refuse anyway; so too one followed by
      // a byte that would continue it ("1.2.3", "1e5e5"), which after the
      // "0" could read as a number ("0.0").
      const size_t n = numberLength(text_, next_);
      const size_t end = next_ + n;
      if (n == 0 || (end < text_.size() && std::string_view(".eE+-0123456789").find(text_[end]) !=
                                               std::string_view::npos)) {
        return stop();
      }
      held_ = 0;  // where the parser starts its token afresh
      emit("0", 1, n);
    } else {
      if (c == '"') {
        held_ = 0;  // as above
        inString_ = true;
      } else if (c == '[' || c == '{') {
        if (++depth_ > kMaxJSONNesting) return stop();
      } else if (c == ']' || c == '}') {
        --depth_;
      }
      take(1);  // out here bytes go as they are: the parser judges them
    }
    // Held as given, and in an error text with each control character
    // written "<U+XXXX>".
    for (size_t i = 0; i < len_; ++i) held_ += static_cast<unsigned char>(unit_[i]) < 0x20 ? 8 : 1;
    if (held_ > kMaxJSONToken) stop();
  }

  void fillInString(char c) {
    if (c == '"') {
      inString_ = false;
      take(1);
    } else if (c == '\\') {
      const long unit = escapedUnit(next_);
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const long low = high ? escapedUnit(next_ + 6) : -1;
      if (high && low >= 0xDC00 && low <= 0xDFFF) {
        take(12);  // a pair, one character
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        emit("\\ufffd", 6, 6);
      } else {
        // "\\" and "\"" are taken whole so that their second byte is not
        // read as the start of another escape or as the string's end.
        take(unit >= 0 ? 6 : next_ + 1 < text_.size() ? 2 : 1);
      }
    } else {
      char32_t cp;
      const size_t n = decodeUTF8(text_, next_, &cp);
      if (n == 0) {
        emit("\xEF\xBF\xBD", 3, invalidUTF8Length(text_, next_));
      } else {
        take(n);
      }
    }
  }

  void stop() {
    overBounds_ = true;
    pos_ = len_ = 0;
  }

  std::string_view text_;
  size_t next_ = 0;  // in text_
  char unit_[12];
  size_t pos_ = 0, len_ = 0;  // in unit_
  bool inString_ = false;
  size_t held_ = 0;  // what the parser holds: the bytes since it began its current token
  int depth_ = 0;
  bool overBounds_ = false;
};

// What the parser reads from: an input iterator over a LenientSource.
struct SourceIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LenientSource* source = nullptr;  // none: the end

  char operator*() const { return source->peek(); }
  SourceIterator& operator++() {
    source->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  bool atEnd() const { return !source || source->atEnd(); }
  bool operator==(const SourceIterator& other) const { return atEnd() == other.atEnd(); }
};

// nlohmann's SAX events, narrowed to what a JSONReader is told.
class Events : public nlohmann::json_sax<json> {
 public:
  explicit Events(JSONReader& reader) : reader_(reader) {}

  bool null() override { return scalar(JSONReader::Kind::null); }
  bool boolean(bool) override { return scalar(JSONReader::Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(JSONReader::Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(JSONReader::Kind::other); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(JSONReader::Kind::other);
  }
  bool string(string_t& text) override { return reader_.scalar(JSONReader::Kind::string, text); }
  bool binary(binary_t&) override { return false; }  // JSON text has none
  bool start_object(std::size_t) override { return reader_.open(true); }
  bool key(string_t& name) override { return reader_.key(name); }
  bool end_object() override { return reader_.close(); }
  bool start_array(std::size_t) override { return reader_.open(false); }
  bool end_array() override { return reader_.close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(JSONReader::Kind kind) {
    std::string none;
    return reader_.scalar(kind, none);
  }
  JSONReader& reader_;
};

}  // namespace

bool readJSON(std::string_view body, JSONReader& reader) {
  // The parser would skip a byte-order mark; JSON has none.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return false;
  // Nor a NUL byte, which the parser would take for the end of the body.
  if (body.find('\0') != std::string_view::npos) return false;
  LenientSource source(body);
  Events events(reader);
  const bool ok = json::sax_parse(SourceIterator{&source}, SourceIterator{}, &events);
  return ok && !source.overBounds();
}

}  // namespace tarnwick
