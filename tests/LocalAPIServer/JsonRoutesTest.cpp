// The JSON routes' bodies, the device list among them, read from a registry.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "TarnManager/LocalAPIServer/DeviceListJSON.h"
#include "TarnManager/LocalAPIServer/LocalAPIServer.h"
#include "platform/foundation/DateText.h"
#include "tests/LocalAPIServer/RegistryOnRig.h"
#include "tests/discovery/RegistryHarness.h"
#include "tests/support/DefaultLocaleAndZone.h"

namespace tarn::test {
namespace {

using json = nlohmann::json;

// Uses EXPECT rather than ASSERT so that a wrong status or header is reported and the body is
// still parsed for the caller's checks. The headers must be exactly one Content-Type of
// application/json. A body that is not JSON makes json::parse throw, which fails the test.
json bodyOf(const http::Response& response) {
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers, (decltype(response.headers){{"Content-Type", "application/json"}}));
  return json::parse(response.body);
}

TEST(JsonRoutesTest, FixedRoutesAnswerTheirShapes) {
  const json data = bodyOf(handleDataRequest());
  // The data route's body is fixed, so it is compared whole.
  EXPECT_EQ(data, json({{"items", {"Apple", "Banana", "Cherry", "Date"}}, {"count", 4}, {"version", "1.0"}}));

  // The hello route is asked twice to check that its timestamp comes from the clock on each call
  // and never runs backwards between calls.
  const json first = bodyOf(handleHelloRequest());
  const json second = bodyOf(handleHelloRequest());
  EXPECT_TRUE(first["message"].is_string());
  EXPECT_TRUE(first["server"].is_string());
  ASSERT_TRUE(first["timestamp"].is_number_float());
  // This is a lower bound in seconds, so a timestamp of zero or a small relative count fails.
  EXPECT_GT(first["timestamp"].get<double>(), 1.7e9);
  EXPECT_GE(second["timestamp"].get<double>(), first["timestamp"].get<double>());
}

// The instant that a medium date-time text names under the default locale and zone.
std::optional<std::chrono::system_clock::time_point> parsedMediumDateTime(const std::string& text) {
  // The formatter takes the default locale and zone, which the caller sets through
  // DefaultLocaleAndZone, so the text is parsed the way the route wrote it.
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
  UErrorCode status = U_ZERO_ERROR;
  // UDate is a double count of milliseconds since 1970, so it becomes a system_clock time point
  // through whole milliseconds.
  const UDate date = format->parse(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(date)));
}

TEST(JsonRoutesTest, TimeAnswersNowInTheLocalesMediumStylesAndTheZonesIdentifier) {
  struct Case {
    const char* locale;
    const char* zone;
    std::string pattern;
  };
  const Case cases[] = {
      // What ICU makes of the C/POSIX locale: its own styles, not the root locale's.
      {"en_US_POSIX", "Asia/Kolkata", "[A-Z][a-z]{2} [0-9]{1,2}, [0-9]{4}, [0-9]{1,2}:[0-9]{2}:[0-9]{2}\u202F[AP]M"},
      {"en_GB", "UTC", "[0-9]{1,2} [A-Z][a-z]{2} [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}"},
      {"de_DE", "America/New_York", "[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " in " + c.zone);
    const DefaultLocaleAndZone scope(c.locale, c.zone);
    // Medium style prints whole seconds, so `before` is floored to match. A request at 12.7 s
    // prints 12, which parses back as 12.000 and would fall below an unfloored `before`.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const json time = bodyOf(handleTimeRequest());
    const auto after = std::chrono::system_clock::now();

    // The body must hold exactly the two keys checked below and nothing more.
    ASSERT_EQ(time.size(), 2u) << time;
    ASSERT_TRUE(time.contains("currentTime") && time.at("currentTime").is_string()) << time;
    ASSERT_TRUE(time.contains("timezone") && time.at("timezone").is_string()) << time;
    // The zone comes back as the identifier the scope set, not as an offset or an abbreviation.
    EXPECT_EQ(time.at("timezone"), c.zone);
    const std::string text = time.at("currentTime");
    // regex_match needs the whole text to fit the pattern. The en_US_POSIX pattern expects U+202F,
    // a narrow no-break space, before AM or PM.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
    // Read back in the same zone, the text names the moment of the request.
    const auto parsed = parsedMediumDateTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_LE(before, *parsed) << text;
    EXPECT_LE(*parsed, after) << text;
  }
}

// The device route on both rigs: it starts off the main actor, as on the HTTP server's
// threads, and reads the tables on the main actor.
template <class Rig>
class DevicesRouteTest : public RegistryOnRig<Rig> {
 protected:
  http::Response request(const std::weak_ptr<LocalAPIServer>& server) {
    // Starts the route on the background executor and hands it the main executor to read the
    // tables on. It takes a weak_ptr so that a test can pass one whose server is already gone.
    return this->await(handleDevicesRequest(server, this->mainExecutor()), this->backgroundExecutor());
  }
  std::shared_ptr<LocalAPIServer> makeServer() {
    // The asset path names no directory; only the devices route is asked in these tests.
    return LocalAPIServer::create(this->mainExecutor(), this->registry, "/nonexistent");
  }
  void add(Published<DeviceTable>& table, const BrowseResult& result) {
    // Builds the record the way the route would see it and stores it under its own id, replacing
    // any record that has the same id.
    const auto record = DiscoveredService::fromBrowseResult(result);
    table.mutate([&](DeviceTable& t) { t.insert_or_assign(record.id, record); });
  }
};
TYPED_TEST_SUITE(DevicesRouteTest, Rigs, RigNames);

TYPED_TEST(DevicesRouteTest, ListsBothBrowsersTablesAndNothingElse) {
  auto& registry = this->registry;
  auto server = this->makeServer();

  // With empty tables, both arrays are still present and both totals are zero.
  json empty = bodyOf(this->request(server));
  EXPECT_EQ(empty, json({{"tcp", json::array()}, {"udp", json::array()}, {"totalTCP", 0}, {"totalUDP", 0}}));

  this->add(RegistryAccess::tcpDevices(*registry), service("Stage Left", "_oca._tcp.", TXTRecord{{"model", "TARN-8"}}));
  this->add(RegistryAccess::udpDevices(*registry), service("Amp", "_oca._udp.", TXTRecord{}));
  this->add(RegistryAccess::udpDevices(*registry),
            service("Bad Bytes", "_oca._udp.", TXTRecord{{"model", "TARN\xff"}}));
  // The manual entry goes into a third table. The totals of 1 and 2 show that the route does not
  // list it.
  const auto manual = DiscoveredService::manualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  RegistryAccess::manualEntries(*registry).mutate([&](DeviceTable& t) { t.insert_or_assign(manual.id, manual); });

  const json body = bodyOf(this->request(server));
  EXPECT_EQ(body["totalTCP"], 1);
  EXPECT_EQ(body["totalUDP"], 2);
  ASSERT_EQ(body["tcp"].size(), 1u);
  const json& device = body["tcp"][0];
  EXPECT_EQ(device["id"], "Stage Left._oca._tcp.local.");
  EXPECT_EQ(device["name"], "Stage Left");
  EXPECT_EQ(device["type"], "_oca._tcp.");
  EXPECT_EQ(device["txtRecord"], json({{"model", "TARN-8"}}));
  EXPECT_TRUE(device["discoveredAt"].is_number_float());
  // A device carries exactly these five keys.
  EXPECT_EQ(device.size(), 5u);
  // The order of the UDP entries is not assumed, so each entry is matched by its name.
  for (const auto& udp : body["udp"]) {
    if (udp["name"] == "Amp") EXPECT_EQ(udp["txtRecord"], json::object());
    // The ill-formed byte 0xFF in a TXT value is written as U+FFFD, bytes EF BF BD, rather than
    // passed through or dropped.
    if (udp["name"] == "Bad Bytes") EXPECT_EQ(udp["txtRecord"]["model"], "TARN\xEF\xBF\xBD");
  }
}

TYPED_TEST(DevicesRouteTest, AnswersServerErrorOnceTheServerOrRegistryIsGone) {
  auto server = this->makeServer();
  std::weak_ptr<LocalAPIServer> weak = server;
  // Once the registry is gone, the live server still answers 500 with an empty body. A server that
  // is gone does the same. The time route needs neither, so it still answers 200.
  this->registry.reset();
  EXPECT_EQ(this->request(weak).status, 500u);
  EXPECT_EQ(this->request(weak).body, "");
  server.reset();
  EXPECT_EQ(this->request(weak).status, 500u);
  EXPECT_EQ(handleTimeRequest().status, 200u);
}

// The device list as nlohmann::json writes it: the text the route's own writer must match.
std::string nlohmannDevicesJSON(const DeviceTable& tcp, const DeviceTable& udp) {
  // Each table becomes an array of objects built with nlohmann, in the table's own iteration
  // order, which the route's writer must follow.
  const auto list = [](const DeviceTable& table) {
    json devices = json::array();
    for (const auto& [id, record] : table) {
      json txt = json::object();
      for (const auto& [key, value] : record.txtRecord) txt[key] = value;
      devices.push_back({{"id", record.id},
                         {"name", record.name},
                         {"type", record.type},
                         {"txtRecord", std::move(txt)},
                         {"discoveredAt", secondsSince1970(record.discoveredAt)}});
    }
    return devices;
  };
  // nlohmann's default object sorts its keys, which gives tcp, totalTCP, totalUDP, udp. The dump
  // arguments mean no indentation, no ASCII escaping of non-ASCII characters, and U+FFFD in place
  // of ill-formed UTF-8.
  return json{{"tcp", list(tcp)}, {"udp", list(udp)}, {"totalTCP", tcp.size()}, {"totalUDP", udp.size()}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string nlohmannString(const std::string& text) {
  // Gives one string as a JSON literal, quotes included, written under the same dump settings as
  // the whole list.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Texts that need care: what JSON escapes, what it leaves alone, and ill-formed UTF-8.
const std::vector<std::string> hostileTexts = {
    "",
    "Stage Left",
    "quote \" backslash \\ slash / end",
    std::string("nul \0 in the middle", 20),
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C"
    "\x1D\x1E\x1F\x7F",
    "B\xC3\xBChne \xE8\x88\x9E\xE5\x8F\xB0 \xF0\x9F\x8E\x9B",  // Bühne 舞台 🎛
    "C1 \xC2\x85, line separator \xE2\x80\xA8, U+FFFF \xEF\xBF\xBF, U+10FFFF \xF4\x8F\xBF\xBF",
    "lone \xFF and \x80 and \xFE\xFF",
    "overlong \xC0\xAF \xC1\xBF \xE0\x80\x80 \xF0\x80\x80\x80",
    "surrogate \xED\xA0\x80 above \xF4\x90\x80\x80 \xF5\x80\x80\x80",
    "cut \xE2\x82 short \xF0\x9F\x8E then \xC3\xC3\xA9",
    "ends cut \xF0\x9F\x8E",
    "ends cut \xC3",
    "\xE2\x82\"quote after a cut",
};

TEST(DevicesJSONTest, WritesTheTextNlohmannWrites) {
  for (const auto& text : hostileTexts) {
    std::string ours;
    // appendJSONString appends to `ours`, so starting from an empty string isolates the literal
    // for one text.
    appendJSONString(ours, text);
    EXPECT_EQ(ours, nlohmannString(text)) << ::testing::PrintToString(text);
  }

  // Random texts against the reference: runs of plain bytes long and short, broken by the
  // bytes that need care.
  std::mt19937 random(20240611);
  const std::string plain = "az AZ09~/ ";
  const std::string hostile = "\"\\\x01\x1F\x7F\x80\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\xA0\x90\x8F";
  for (int round = 0; round < 20000; ++round) {
    // Each text is 0 to 39 bytes long. hostileOneIn ranges from 1, where every byte is hostile, to
    // 16, where about one byte in sixteen is.
    std::string text(random() % 40, ' ');
    const unsigned hostileOneIn = 1 + random() % 16;
    for (char& c : text) {
      c = random() % hostileOneIn == 0 ? hostile[random() % hostile.size()] : plain[random() % plain.size()];
    }
    std::string ours;
    appendJSONString(ours, text);
    // ASSERT stops at the first mismatch, so the log shows one failing text instead of thousands.
    ASSERT_EQ(ours, nlohmannString(text)) << ::testing::PrintToString(text);
  }

  // Whole lists: every hostile text in every field, and times the number format must match.
  const std::chrono::system_clock::time_point times[] = {
      {},
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456)),
      std::chrono::system_clock::time_point(std::chrono::microseconds(-1)),
      std::chrono::system_clock::time_point(std::chrono::microseconds(100)),
      std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 3000)),
  };
  DeviceTable tcp, udp;
  // Two empty tables must already produce the same text as the reference.
  EXPECT_EQ(devicesJSON(tcp, udp), nlohmannDevicesJSON(tcp, udp));
  int i = 0;
  for (const auto& text : hostileTexts) {
    for (DeviceTable* table : {&tcp, &udp}) {
      auto record = DiscoveredService::fromBrowseResult(
          {Endpoint::service(text + std::to_string(i), "_oca._tcp.", "local."), TXTRecord{{"model", "TARN"}}});
      record.type = text;
      // Each hostile text appears as a TXT key and as a value, and the empty key with an empty
      // value is included as well.
      record.txtRecord = {{text, text}, {"model", text}, {"", ""}};
      // Adding i times 7919 ns gives records different sub-second fractions, which the number
      // format must write the same way nlohmann does.
      record.discoveredAt = times[i % std::size(times)] + std::chrono::nanoseconds(i * 7919);
      table->insert_or_assign(record.id, record);
      ++i;
    }
  }
  EXPECT_EQ(devicesJSON(tcp, udp), nlohmannDevicesJSON(tcp, udp));
  // An empty TCP table next to a full UDP table.
  EXPECT_EQ(devicesJSON({}, udp), nlohmannDevicesJSON({}, udp));
}

TYPED_TEST(DevicesRouteTest, AnswersTheTablesInTheTextNlohmannWrites) {
  auto& registry = this->registry;
  auto server = this->makeServer();
  for (const auto& text : hostileTexts) {
    this->add(RegistryAccess::tcpDevices(*registry),
              service("tcp " + text, "_oca._tcp.", TXTRecord{{"model", text}, {text, "x"}}));
    this->add(RegistryAccess::udpDevices(*registry), service("udp " + text, "_oca._udp.", TXTRecord{}));
  }
  const auto response = this->request(server);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers, (decltype(response.headers){{"Content-Type", "application/json"}}));
  // The route's body must equal, byte for byte, the reference built from the registry's own
  // tables.
  EXPECT_EQ(response.body, nlohmannDevicesJSON(registry->tcpDevices(), registry->udpDevices()));
}

}  // namespace
}  // namespace tarn::test
