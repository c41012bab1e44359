// How the macOS list script's answer is read: only the digits that
// String(index) prints, and an index below the item count. Anything else
// is not our script's answer and must never index the list.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/dialog_osascript.h"

namespace tarnwick {
namespace {

TEST(OsascriptListIndex, OnlyPlainIndicesBelowTheCount) {
  struct Case {
    std::string answer;
    std::optional<size_t> index;  // over three items
  };
  const Case cases[] = {
      {"0", 0},
      {"2", 2},
      {"02", 2},
      {"3", std::nullopt},  // the count itself: one past the end
      {"18446744073709551617", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {"-18446744073709551615", std::nullopt},  // strtoul wraps this to 1
      {std::string("1\0x", 3), std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osascriptListIndex(c.answer, 3), c.index) << testing::PrintToString(c.answer);
  }
  EXPECT_EQ(osascriptListIndex("0", 0), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
