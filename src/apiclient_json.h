// Reading the service's JSON documents, whatever bytes arrive. The body is
// never built into a tree: the reader is told each value as the parser
// meets it and keeps only what it needs, so memory follows what is kept,
// not the body's shape. Bytes that strict JSON refuses inside strings, but
// that a lenient reader such as node's would take, are read as U+FFFD:
// invalid UTF-8 (one for each maximal subpart, as node counts them) and
// escapes of a lone surrogate ("\ud800"). A number is taken whatever its
// size (1e400 too, which JSON.parse reads as Infinity); no reader is told
// its value. A body that holds a NUL byte is refused, as node refuses it.
// A body that goes deeper than kMaxJSONNesting, or would make the parser
// hold more than kMaxJSONToken bytes at once, is refused as soon as the
// bound is passed. The parser holds everything from the start of its
// latest string or number on: the string's content, and any literals,
// structure and white space after it, each control character counted at
// the eight bytes ("<U+0009>") that an error text makes of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr int kMaxJSONNesting = 256;
inline constexpr size_t kMaxJSONToken = 1u << 20;

// Told each value of a document in order; returning false stops the reading
// and refuses the document.
class JSONReader {
 public:
  enum class Kind { null, string, other };  // other: a boolean or a number

  virtual ~JSONReader() = default;
  // A value that holds no other; `text` is the string's, empty otherwise.
  virtual bool scalar(Kind kind, std::string& text) = 0;
  // An object's or array's start and end; an object's keys come in between,
  // each before its value.
  virtual bool open(bool object) = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool close() = 0;
};

// True when `body` is exactly one JSON value within the bounds (white space
// around it allowed, no byte-order mark) and `reader` took every part of it.
bool readJSON(std::string_view body, JSONReader& reader);

}  // namespace tarnwick
