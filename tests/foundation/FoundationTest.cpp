#include <chrono>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "platform/foundation/DateText.h"
#include "platform/foundation/LocalizedText.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/UTF8.h"
#include "tests/support/DefaultLocaleAndZone.h"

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

// Under the C/POSIX locale (ICU's en_US_POSIX, whose own collation keeps capitals apart)
// texts still compare ignoring case. A new thread opens its own collator.
TEST(LocalizedTextTest, TheCLocaleComparesIgnoringCaseToo) {
  std::weak_ordering byCollator = std::weak_ordering::less, byKey = std::weak_ordering::less;
  {
    const test::DefaultLocaleAndZone scope("en_US_POSIX");
    std::thread([&] {
      byCollator = localizedCaseInsensitiveCompare("Stage Left", "stage left");
      byKey =
          localizedCaseInsensitiveSortKey("Stage Left").compare(localizedCaseInsensitiveSortKey("stage left")) <=> 0;
    }).join();
  }
  EXPECT_EQ(byCollator, std::weak_ordering::equivalent);
  EXPECT_EQ(byKey, std::weak_ordering::equivalent);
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
      {"a\xFF"
       "b",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},                                                                                   // stray byte
      {"\xC0\xAF", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"ok\xE2\x82", std::nullopt, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},                              // truncated at the end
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

TEST(LocalizedTextTest, AnUntranslatedTextIsItsOwnTranslation) {
  for (const char* key : {"Add Device", "Remove", "Gerät hinzufügen", "%s (%d)"}) {
    EXPECT_EQ(localizedString(key), key);
  }
}

TEST(PercentEncodingTest, EverythingAQueryDoesNotAllowIsEscapedByteByByte) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"-._~!$&'()*+,;=:@/?", "-._~!$&'()*+,;=:@/?"},
      {"manual:10.0.0.5:65000:tcp", "manual:10.0.0.5:65000:tcp"},
      {"Stage Left", "Stage%20Left"},
      {"#2", "%232"},
      {"100%", "100%25"},
      {"%20", "%2520"},  // already escaped text is escaped again
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"a\tb\nc\x7F", "a%09b%0Ac%7F"},
      {std::string("nul\0", 4), "nul%00"},
      {"Grün", "Gr%C3%BCn"},
      {"€", "%E2%82%AC"},
      {"🟢", "%F0%9F%9F%A2"},
      {"\xFF", "%FF"},  // not UTF-8: still one escape per byte
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncodedForURLQuery(c.text), c.encoded) << c.text;
}

TEST(UTF8Test, EscapedForLogKeepsEachEventOnOneLine) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"Bühne Links ✓ 🟢", "Bühne Links ✓ 🟢"},  // ordinary Unicode stays
      {"evil\nerror: injected", "evil\\x0Aerror: injected"},
      {"a\rb\tc", "a\\x0Db\\x09c"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7F", "del\\x7F"},
      {"next\xC2\x85line", "next\\u0085line"},  // C1 NEL
      {"\xC2\x9F\xC2\xA0", "\\u009F\xC2\xA0"},  // last C1; U+00A0 is no control
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"Tarn\u202Egnp.exe", "Tarn\\u202Egnp.exe"},  // a right-to-left override cannot disguise a name
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D", "\\u061C\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"\u200D\u2065\u206A\u202F\u061B", "\u200D\u2065\u206A\u202F\u061B"},  // their neighbours stay
      {"שלום", "שלום"},  // right-to-left letters stay
      {"back\\x0A", "back\\\\x0A"},               // a backslash cannot pass for an escape
      {"bad\xFF\xC0\xAF", "bad\\xFF\\xC0\\xAF"},  // ill-formed, overlong
      {"cut\xE2\x80", "cut\\xE2\\x80"},           // truncated sequence
  };
  for (const auto& c : cases) {
    const std::string logged = escapedForLog(c.text);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(logged.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
    EXPECT_TRUE(isValidUTF8(logged)) << logged;
  }
}

TEST(DateTextTest, SecondsSince1970KeepTheFractionExact) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration sinceEpoch;
    double seconds;
  };
  const Case cases[] = {
      {seconds(0), 0.0},
      {seconds(1'700'000'000) + milliseconds(250), 1'700'000'000.25},
      {seconds(1'700'000'000) + milliseconds(500), 1'700'000'000.5},
      {seconds(1'953'554'709), 1'953'554'709.0},
      {milliseconds(-500), -0.5},
      {seconds(-86'400) + milliseconds(250), -86'399.75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secondsSince1970(system_clock::time_point(c.sinceEpoch)), c.seconds) << c.seconds;
  }
}

// `text(time)` in a new thread (shortTimeText keeps its formatter per thread) under the
// given default locale and time zone, which are restored afterwards.
std::string textUnder(const char* locale, const char* zone, std::string (*text)(std::chrono::system_clock::time_point),
                      std::chrono::system_clock::time_point time) {
  const test::DefaultLocaleAndZone scope(locale, zone);
  std::string result;
  std::thread([&] { result = text(time); }).join();
  return result;
}

// ICU writes U+202F (narrow no-break space) before "AM"/"PM" in the locales that put one there.
const std::string nnbsp = "\u202F";

// 2031-11-27 14:05:09 UTC, 19:35:09 in Kolkata (UTC+5:30).
const std::chrono::system_clock::time_point fixedInstant{std::chrono::seconds(1'953'554'709)};

TEST(DateTextTest, MediumDateTimeIsTheLocalesOwnInTheCurrentZone) {
  struct Case {
    const char* locale;
    const char* zone;
    std::string text;
  };
  // en_US_POSIX is what ICU makes of the C and POSIX locales: its own styles, not the root
  // locale's ("2031 M11 27 19:35:09").
  const Case cases[] = {
      {"en_US_POSIX", "Asia/Kolkata", "Nov 27, 2031, 7:35:09" + nnbsp + "PM"},
      {"en_US_POSIX", "UTC", "Nov 27, 2031, 2:05:09" + nnbsp + "PM"},
      {"en_US", "Asia/Kolkata", "Nov 27, 2031, 7:35:09" + nnbsp + "PM"},
      {"de_DE", "Asia/Kolkata", "27.11.2031, 19:35:09"},
      {"en_GB", "UTC", "27 Nov 2031, 14:05:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textUnder(c.locale, c.zone, mediumDateTimeText, fixedInstant), c.text) << c.locale << " in " << c.zone;
  }
}

TEST(DateTextTest, ShortTimeIsTheTimeOfDayAloneInTheCurrentZone) {
  const std::string localeBefore = icu::Locale::getDefault().getName();
  const std::string zoneBefore = currentTimeZoneIdentifier();
  struct Case {
    const char* locale;
    const char* zone;
    std::string text;
  };
  const Case cases[] = {
      {"de_DE", "Asia/Kolkata", "19:35"},
      {"en_US", "Asia/Kolkata", "7:35" + nnbsp + "PM"},
      {"en_US_POSIX", "Asia/Kolkata", "7:35" + nnbsp + "PM"},
      {"de_DE", "UTC", "14:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textUnder(c.locale, c.zone, shortTimeText, fixedInstant), c.text) << c.locale << " in " << c.zone;
  }
  // The other tests run under the defaults they started with.
  EXPECT_EQ(icu::Locale::getDefault().getName(), localeBefore);
  EXPECT_EQ(currentTimeZoneIdentifier(), zoneBefore);
}

}  // namespace
}  // namespace tarn
