#include "platform/error.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Error, NoneIsFalseAndWrapKeepsTheCauseReachable) {
  EXPECT_FALSE(Error());
  Error cause("exit status 1");
  Error err = Error::wrap("镜像 https://m 安装失败: ", cause, "\nnpm output");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "镜像 https://m 安装失败: exit status 1\nnpm output");
  EXPECT_EQ(err.cause().text(), "exit status 1");
  EXPECT_FALSE(err.cause().cause());
}

TEST(Error, QuoteEscapesLikeGoPercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/opt/homebrew/bin/brew", "\"/opt/homebrew/bin/brew\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"中文 ok", "\"中文 ok\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"$HOME `x`", "\"$HOME `x`\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick
