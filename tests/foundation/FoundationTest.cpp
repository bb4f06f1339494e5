#include <compare>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/LocalizedText.h"
#include "platform/foundation/UTF8.h"

namespace tarn {
namespace {

TEST(LocalizedTextTest, CompareIgnoresCaseOnly) {
  struct Case {
    std::string a, b;
    std::weak_ordering expected;
  };
  const Case cases[] = {
      {"Stage", "stage", std::weak_ordering::equivalent},
      {"STAGE LEFT", "stage left", std::weak_ordering::equivalent},
      {"alpha", "Beta", std::weak_ordering::less},
      {"Zeta", "alpha", std::weak_ordering::greater},
      {"", "a", std::weak_ordering::less},
      {"Ärger", "ärger", std::weak_ordering::equivalent},
      {"e", "é", std::weak_ordering::less},  // accents still count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizedCaseInsensitiveCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Sort keys order the same way, byte by byte.
    const std::string ka = localizedCaseInsensitiveSortKey(c.a), kb = localizedCaseInsensitiveSortKey(c.b);
    EXPECT_EQ(ka.compare(kb) <=> 0, c.expected) << c.a << " vs " << c.b << " by key";
  }
}

TEST(LocalizedTextTest, ContainsIgnoresCase) {
  EXPECT_TRUE(localizedCaseInsensitiveContains("_oca._tcp.", "_tcp"));
  EXPECT_TRUE(localizedCaseInsensitiveContains("_OCA._TCP.", "_tcp"));
  EXPECT_FALSE(localizedCaseInsensitiveContains("_oca._udp.", "_tcp"));
  EXPECT_FALSE(localizedCaseInsensitiveContains("anything", ""));  // an empty text is found nowhere
  EXPECT_FALSE(localizedCaseInsensitiveContains("", "_tcp"));
}

TEST(UTF8Test, ValidatesCountsAndRepairs) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
    std::string repaired;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"Dev", 3, "Dev"},
      {"\xC3\xA4\xE2\x82\xAC", 2, "ä€"},
      {"\xF0\x9F\x9F\xA2", 1, "🟢"},
      {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},          // stray byte
      {"\xC0\xAF", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"ok\xE2\x82", std::nullopt, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8CodePointCount(c.text), c.count) << c.text;
    EXPECT_EQ(toValidUTF8(c.text), c.repaired) << c.text;
    EXPECT_TRUE(isValidUTF8(toValidUTF8(c.text)));
  }
}

TEST(UTF8Test, PrefixLengthCountsCodePoints) {
  EXPECT_EQ(utf8PrefixLength("ä€x", 2), 5u);
  EXPECT_EQ(utf8PrefixLength("ä€x", 0), 0u);
  EXPECT_EQ(utf8PrefixLength("ä€", 3), std::nullopt);
  EXPECT_EQ(utf8PrefixLength("\xC3", 1), std::nullopt);
}

}  // namespace
}  // namespace tarn
