// Errors as values. An Error is either "none" (the default) or a text meant
// for the user plus an optional cause that stays reachable. Wrapping puts
// the cause's text inside the new text, the way "...失败: %w" reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);

  // before + cause.text() + after, with `cause` kept reachable.
  static Error wrap(std::string_view before, const Error& cause, std::string_view after = {});

  // True when this holds an error: `if (Error err = step()) return err;`
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  Error cause() const;  // none when there is no wrapped cause

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error. When err is set, value holds whatever the operation
// documents for that case (usually the default).
template <class T>
struct Result {
  T value{};
  Error err;
};

// The "%q" form: the text between double quotes, with a backslash before a
// double quote or backslash, and escapes for control characters, other
// non-printable characters and bytes that are not valid UTF-8.
std::string quote(std::string_view text);

}  // namespace tarnwick
