// What the manual-entry dialog accepts, and what it hands to the registry.

#include <optional>
#include <string>
#include <vector>

#include "TarnManager/ui/ManualEntryInput.h"
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

// Trimming strips ASCII blanks and tabs and the Unicode space separators from both ends, and keeps
// the spaces inside. Line breaks and the other invisible characters below are not stripped, so
// "host\n" stays non-empty for canAdd.
TEST(ManualEntryInputTest, TrimsBlanksTabsAndSpaceSeparatorsButNotLineBreaks) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t10.0.0.5\t ", "10.0.0.5"},
      {"\u00A0amp.local\u3000", "amp.local"},  // no-break and ideographic space
      {"\u2009\u202Fa b\u2003", "a b"},        // thin, narrow no-break and em space; inner ones stay
      {"host\n", "host\n"},
      {"\r\nhost", "\r\nhost"},
      {"host\u2028", "host\u2028"},      // a line separator is no space separator
      {"\u200Bhost", "\u200Bhost"},      // nor is a zero-width space
      {"\xC2\x85host", "\xC2\x85host"},  // nor the next-line control
      {" Grün ", "Grün"},
  };
  // The text is printed between quotes so that leading or trailing blanks show in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(trimmedEntryText(c.text), c.trimmed) << '"' << c.text << '"';
}

// After the same trimming, a port is an optional single plus sign followed by ASCII decimal
// digits, with any number of leading zeros, whose value lies from 1 to 65535. Zero, any minus
// sign, values past 65535 (including ones beyond 64 bits), hex, fractions, exponents, inner
// blanks, a lone or doubled sign, line breaks and non-ASCII digits all give nothing.
TEST(ManualEntryInputTest, PortIsASignedDecimalNumberFrom1To65535) {
  struct Case {
    std::string text;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"8080", 8080},
      {" 8080 ", 8080},
      {"\t8080\t", 8080},
      {"\u00A08080\u3000", 8080},
      {"+8080", 8080},
      {"008080", 8080},
      {"0000000000000000000000000080", 80},  // longer than any int64, yet a small value
      {"1", 1},
      {"65535", 65535},
      {"+0001", 1},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"-8080", std::nullopt},
      {"65536", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-99999999999999999999", std::nullopt},
      {"80a", std::nullopt},
      {"0x50", std::nullopt},
      {"80 80", std::nullopt},
      {"80.0", std::nullopt},
      {"1e3", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-80", std::nullopt},
      {"++80", std::nullopt},
      {"+ 80", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"8080\n", std::nullopt},
      {"\n8080", std::nullopt},
      {"\u0668\u0660", std::nullopt},              // Arabic-Indic digits
      {"\uFF18\uFF10\uFF18\uFF10", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) EXPECT_EQ(parsedPort(c.text), c.port) << '"' << c.text << '"';
}

// Adding needs both a host that is not empty after trimming and a port that parsedPort accepts. A
// host of only tab and no-break space trims to empty; a port ending in a line break is not
// trimmed, so it fails.
TEST(ManualEntryInputTest, CanAddNeedsAHostAndAValidPort) {
  struct Case {
    std::string host, port;
    bool canAdd;
  };
  // In "host\n" the line break is kept, so the host is not empty.
  const Case cases[] = {
      {"10.0.0.5", "65000", true}, {" amp.local ", " 80 ", true}, {"host\n", "80", true},   {"", "80", false},
      {" \t\u00A0", "80", false},  {"10.0.0.5", "", false},       {"10.0.0.5", "0", false}, {"10.0.0.5", "80\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(canAdd(c.host, c.port), c.canAdd) << '"' << c.host << "\" \"" << c.port << '"';
}

// Adds nothing to RegistryTest; it gives the tests below a registry for addEntry to write to.
class ManualEntryAddTest : public RegistryTest {};

TEST_F(ManualEntryAddTest, AValidEntryReachesTheRegistryTrimmed) {
  struct Case {
    std::string host, port;
    TransportProtocol proto;
    std::string id, storedHost;
    int storedPort;
  };
  const Case cases[] = {
      {" 10.0.0.5 ", " 65000 ", TransportProtocol::tcp, "manual:10.0.0.5:65000:tcp", "10.0.0.5", 65000},
      {"\u3000amp.local\t", "+008080", TransportProtocol::udp, "manual:amp.local:8080:udp", "amp.local", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Called for each case, because the assertion below expects the manual table to hold only this
    // case's id.
    freshRegistry();
    EXPECT_TRUE(addEntry(*registry, c.host, c.port, c.proto));
    ASSERT_EQ(idsOf(registry->manualEntries()), std::vector<std::string>{c.id});
    const auto& record = registry->manualEntries().at(c.id);
    EXPECT_EQ(record.name, c.storedHost);
    EXPECT_EQ(record.source, ServiceSource::manual(c.storedHost, c.storedPort));
  }
}

// Each invalid pair makes addEntry return false. Afterwards there is neither a manual entry nor a
// probe status, so rejected input never reaches the registry.
TEST_F(ManualEntryAddTest, InvalidInputAddsNothing) {
  struct Case {
    std::string host, port;
  };
  const Case cases[] = {{"", "80"}, {"  ", "80"}, {"10.0.0.5", "0"}, {"10.0.0.5", "65536"}, {"10.0.0.5", "eighty"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(addEntry(*registry, c.host, c.port, TransportProtocol::tcp))
        << '"' << c.host << "\" \"" << c.port << '"';
  }
  EXPECT_TRUE(registry->manualEntries().empty());
  EXPECT_TRUE(registry->deviceProbeStatuses().empty()) << "no probe started either";
}

}  // namespace
}  // namespace tarn::test
