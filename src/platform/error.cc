#include "platform/error.h"

#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"

namespace tarnwick {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}})) {}

Error Error::wrap(std::string_view before, const Error& cause, std::string_view after) {
  std::string text(before);
  text += cause.text();
  text += after;
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

namespace {

// Characters that are shown escaped although valid: controls, separators
// other than the ASCII space, and the invisible format characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || c == 0x1680) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t len = decodeUTF8(text, i, &c);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, len));
        } else if (c < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (c <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tarnwick
