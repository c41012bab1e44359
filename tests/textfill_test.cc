#include "textfill.h"

#include <gtest/gtest.h>

#include "support/run_tool.h"

namespace tarnwick {
namespace {

using testing::runTool;

TEST(FillTemplate, SubstitutesInOnePassAndKeepsUnknownNames) {
  EXPECT_EQ(fillTemplate("a={{a}} b={{b}} a={{a}}", {{"a", "1"}, {"b", "{{a}}"}}),
            "a=1 b={{a}} a=1");
  EXPECT_EQ(fillTemplate("x {{nope}} {{ y", {{"a", "1"}}), "x {{nope}} {{ y");
  EXPECT_EQ(fillTemplate("", {{"a", "1"}}), "");
}

TEST(JsonEscape, EscapesEachClassOfCharacter) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"gpt-4o", "gpt-4o"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string_view("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f ~", "\x7f ~"},  // DEL and printable ASCII stay raw
      {"a<b>c&d", "a\\u003cb\\u003ec\\u0026d"},
      {"\u2028|\u2029", "\\u2028|\\u2029"},
      {"通义千问-β-😀", "通义千问-β-😀"},
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\xe6\xa8", "\\ufffd\\ufffd"},                        // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong "/", 3 bytes
      {"\xe6\"x", "\\ufffd\\\"x"},                           // the quote is not a continuation byte
      {"\xc3\"x", "\\ufffd\\\"x"},                           // likewise after a two-byte lead
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\x80x", "\\ufffdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out) << "input: " << quote(c.in);
}

// Values that would break out of a double-quoted word or expand inside it.
const std::string_view kShellHostile[] = {
    "/Users/ada/.tarnwick/tarnwick.json",
    "/Users/Ada Lovelace/it's/x",
    "a\"b",
    "back\\slash\\",
    "$HOME ${PATH} $(id)",
    "`id`",
    "line\nbreak",
    "bang! star* ~tilde",
    "中文 路径",
};

TEST(BashEscape, ValuesSurviveADoubleQuotedAssignment) {
  for (std::string_view value : kShellHostile) {
    const std::string script = "X=\"" + bashEscape(value) + "\"; printf %s \"$X\"";
    ProcessResult r = runTool({"bash", "-c", script});
    ASSERT_FALSE(r.err) << r.err.text() << r.output;
    EXPECT_EQ(r.output, value);
  }
}

TEST(BashWord, QuotesOnlyWhenNeededAndSurvivesBash) {
  EXPECT_EQ(bashWord("/Users/ada/.tarnwick/start-tarnwick.sh"),
            "/Users/ada/.tarnwick/start-tarnwick.sh");
  EXPECT_EQ(bashWord("/a b"), "'/a b'");
  EXPECT_EQ(bashWord("it's"), "'it'\\''s'");
  for (std::string_view value : kShellHostile) {
    ProcessResult r = runTool({"bash", "-c", "printf %s " + bashWord(value)});
    ASSERT_FALSE(r.err) << r.err.text() << r.output;
    EXPECT_EQ(r.output, value);
  }
}

TEST(PlistSafe, RefusesWhatAPropertyListCannotCarry) {
  const struct {
    std::string_view text;
    bool safe;
  } cases[] = {
      {"/Users/ada", true},
      {"/Users/Zoë 李 <R&D> 'q' \"x\" 😀 \u2028 \u0085", true},
      {"", true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string_view("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"caf\xe9", false},        // Latin-1, not UTF-8
      {"\xed\xa0\x80", false},   // a UTF-16 surrogate
      {"a\xef\xbf\xbe", false},  // U+FFFE
      {"a\xef\xbf\xbf", false},  // U+FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(plistSafe(c.text), c.safe) << quote(c.text);
}

TEST(XmlEscape, EscapesMarkupOnly) {
  EXPECT_EQ(xmlEscape("R&D <x> \"q\" 'a' 中文"), "R&amp;D &lt;x&gt; \"q\" 'a' 中文");
}

}  // namespace
}  // namespace tarnwick
