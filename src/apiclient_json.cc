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

  // The next unit: a character, an escape, or the mended form of either.
  void fill() {
    pos_ = len_ = 0;
    if (overBounds_ || next_ >= text_.size()) return;
    const char c = text_[next_];
    if (inString_) {
      fillInString(c);
    } else {
      // The parser keeps what it reads from the start of a token (a string,
      // a number or a name) on: what comes before the next one is counted
      // with it.
      const bool bare = std::string_view(" \t\r\n{}[]:,\"").find(c) == std::string_view::npos;
      if (c == '"' || (bare && !lastBare_)) held_ = 0;
      lastBare_ = bare;
      if (c == '"') {
        inString_ = true;
      } else if (c == '[' || c == '{') {
        if (++depth_ > kMaxJSONNesting) return stop();
      } else if (c == ']' || c == '}') {
        --depth_;
      }
      take(1);  // out here bytes go as they are: the parser judges them
    }
    if (c != '"') held_ += len_;  // a string's quotes aside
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
        emit("\xEF\xBF\xBD", 3, 1);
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
  bool lastBare_ = false;  // the last byte outside strings was part of a number or name
  size_t held_ = 0;        // bytes since the parser began its current token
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
  LenientSource source(body);
  Events events(reader);
  const bool ok = json::sax_parse(SourceIterator{&source}, SourceIterator{}, &events);
  return ok && !source.overBounds();
}

}  // namespace tarnwick
