/*
 * Checks the discovery records. DiscoveredService builds a record either from a browse result or
 * from a manual host, port and transport, and uses its id alone as its identity and hash.
 * Transport words and endpoint addresses are read back from those records, and TransportProtocol
 * round-trips its raw values. DeviceTable is checked as a snapshot type: a copy shares its records
 * with the table until either side changes, and after that neither side sees the other's changes.
 * The threaded test hands copies to reader threads while the owner keeps changing the table, so
 * each reader must find exactly as many entries as the table held when it was copied.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/discovery/DeviceTable.h"
#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/discovery/TransportProtocol.h"

namespace tarn {
namespace {

TEST(DiscoveredServiceTest, FromBrowseResult) {
  struct Case {
    const char* what;
    BrowseResult result;
    std::string id, name, type;
    // A result with no TXT record (nullopt) is expected to yield an empty record, not an absent
    // one.
    TXTRecord txt;
  };
  const Case cases[] = {
      {"service with TXT",
       {Endpoint::service("Stage Left", "_oca._tcp.", "local."), TXTRecord{{"model", "TARN-8"}}},
       "Stage Left._oca._tcp.local.",
       "Stage Left",
       "_oca._tcp.",
       TXTRecord{{"model", "TARN-8"}}},
      {"service without TXT",
       {Endpoint::service("Amp", "_oca._udp.", "local."), std::nullopt},
       "Amp._oca._udp.local.",
       "Amp",
       "_oca._udp.",
       {}},
      {"not a service",
       {Endpoint::hostPort(Host::parse("10.0.0.5"), 65000), TXTRecord{{"model", "TARN"}}},
       "10.0.0.5:65000",
       "Unknown",
       "unknown",
       TXTRecord{{"model", "TARN"}}},
      {"other endpoint without TXT", {Endpoint::other("opaque"), std::nullopt}, "opaque", "Unknown", "unknown", {}},
  };
  for (const auto& c : cases) {
    // Taken before the call, so discoveredAt can be checked as no earlier than it; the clock keeps
    // running, so only this lower bound is tested.
    const auto before = std::chrono::system_clock::now();
    const auto record = DiscoveredService::fromBrowseResult(c.result);
    EXPECT_EQ(record.id, c.id) << c.what;
    EXPECT_EQ(record.name, c.name) << c.what;
    EXPECT_EQ(record.type, c.type) << c.what;
    EXPECT_EQ(record.txtRecord, c.txt) << c.what;
    EXPECT_EQ(record.endpoint, c.result.endpoint) << c.what;
    // A browsed record is never manual, so it also has no manual address label.
    EXPECT_FALSE(record.source.isManual()) << c.what;
    EXPECT_GE(record.discoveredAt, before) << c.what;
    EXPECT_EQ(record.manualAddressLabel(), std::nullopt) << c.what;
  }
}

// Only the id counts. b differs from a in name, TXT and time, yet it is equal to a and has the
// same hash. c shares the instance name A but has the udp type, so its id differs. The set of
// three therefore holds two.
TEST(DiscoveredServiceTest, IdentityIsTheIdAlone) {
  auto a = DiscoveredService::fromBrowseResult({Endpoint::service("A", "_oca._tcp.", "local."), TXTRecord{{"k", "1"}}});
  auto b = a;
  b.name = "Renamed";
  b.txtRecord = {{"k", "2"}};
  b.discoveredAt += std::chrono::hours(1);
  auto c = DiscoveredService::fromBrowseResult({Endpoint::service("A", "_oca._udp.", "local."), std::nullopt});
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<DiscoveredService>{}(a), std::hash<DiscoveredService>{}(b));
  EXPECT_NE(a, c);
  std::unordered_set<DiscoveredService> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(DiscoveredServiceTest, AManualEntryIsNamedByHostPortAndTransport) {
  struct Case {
    std::string host;
    // An int rather than a 16-bit type, so out-of-range values such as 70000 and -1 can be passed
    // in.
    int port;
    TransportProtocol proto;
    std::string id, type, label;
    std::uint16_t endpointPort;
  };
  const Case cases[] = {
      {"192.168.1.20", 65000, TransportProtocol::tcp, "manual:192.168.1.20:65000:tcp", "_oca._tcp.",
       "192.168.1.20:65000 (tcp)", 65000},
      {"amp.local", 1, TransportProtocol::udp, "manual:amp.local:1:udp", "_oca._udp.", "amp.local:1 (udp)", 1},
      // No brackets around an IPv6 address.
      {"fe80::1", 50000, TransportProtocol::tcp, "manual:fe80::1:50000:tcp", "_oca._tcp.", "fe80::1:50000 (tcp)",
       50000},
      // No 16-bit port: the number stays in the id and the label, the endpoint gets the wildcard port.
      {"desk", 70000, TransportProtocol::udp, "manual:desk:70000:udp", "_oca._udp.", "desk:70000 (udp)", 0},
      {"desk", -1, TransportProtocol::tcp, "manual:desk:-1:tcp", "_oca._tcp.", "desk:-1 (tcp)", 0},
  };
  for (const auto& c : cases) {
    // The display name is always Name here, so every other expectation follows from host, port and
    // protocol alone.
    const auto record = DiscoveredService::manualEntry("Name", c.host, c.port, c.proto);
    EXPECT_EQ(record.id, c.id);
    EXPECT_EQ(record.name, "Name") << c.id;
    EXPECT_EQ(record.type, c.type) << c.id;
    EXPECT_EQ(record.manualAddressLabel(), c.label) << c.id;
    // Host::name rather than Host::parse: even an address such as fe80::1 is expected in the
    // endpoint as a name.
    EXPECT_EQ(record.endpoint, Endpoint::hostPort(Host::name(c.host), c.endpointPort)) << c.id;
    // The source keeps the int port as given, so 70000 and -1 survive there even though the
    // endpoint gets 0.
    EXPECT_EQ(record.source, ServiceSource::manual(c.host, c.port)) << c.id;
    EXPECT_TRUE(record.txtRecord.empty()) << c.id;
  }
  // The host, port and transport make the id: the name does not.
  EXPECT_EQ(DiscoveredService::manualEntry("A", "h", 1, TransportProtocol::tcp),
            DiscoveredService::manualEntry("B", "h", 1, TransportProtocol::tcp));
  // Same host and port over udp gives another id, so the two records are unequal.
  EXPECT_NE(DiscoveredService::manualEntry("A", "h", 1, TransportProtocol::tcp),
            DiscoveredService::manualEntry("A", "h", 1, TransportProtocol::udp));
}

// The types that carry _tcp, in either case and with or without a prefix, give tcp; the other
// types listed, the empty one included, give udp.
TEST(DiscoveredServiceTest, TransportWordIsTcpOnlyForATcpType) {
  const std::pair<std::string, std::string> cases[] = {
      {"_oca._tcp.", "tcp"}, {"_oca._TCP.", "tcp"}, {"_tcp", "tcp"},
      {"_oca._udp.", "udp"}, {"unknown", "udp"},    {"", "udp"},
  };
  for (const auto& [type, word] : cases) EXPECT_EQ(transportWord(type), word) << type;
}

// A host/port endpoint yields its host. A service yields a fully qualified name: an empty domain
// becomes local., and a domain without a trailing dot gets one. The numeric IPv6 scope 1 comes
// back as the interface name lo, and an other endpoint has no address.
TEST(DiscoveredServiceTest, EndpointAddress) {
  // Wraps the endpoint in a browse result without TXT, so only the endpoint decides the address.
  auto withEndpoint = [](Endpoint e) {
    return DiscoveredService::fromBrowseResult({std::move(e), std::nullopt}).endpointAddress();
  };
  EXPECT_EQ(DiscoveredService::manualEntry("Amp", "amp.local", 65000, TransportProtocol::tcp).endpointAddress(),
            "amp.local");
  EXPECT_EQ(withEndpoint(Endpoint::hostPort(Host::parse("10.1.2.3"), 5)), "10.1.2.3");
  EXPECT_EQ(withEndpoint(Endpoint::hostPort(Host::parse("fe80::1%1"), 5)), "fe80::1%lo");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "")), "S._oca._tcp.local.");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "local.")), "S._oca._tcp.local.");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "example.com")), "S._oca._tcp.example.com.");
  EXPECT_EQ(withEndpoint(Endpoint::other("x")), std::nullopt);
}

// Every protocol round-trips through its raw value. Case variants, padding, the empty string and
// unknown names are all rejected, so parsing is exact.
TEST(TransportProtocolTest, ParsesItsOwnRawValuesAndNothingElse) {
  for (const auto proto : allTransportProtocols) EXPECT_EQ(transportProtocolFromRaw(rawValue(proto)), proto);
  for (const char* bad : {"TCP", "Udp", "", "tcp ", "sctp"})
    EXPECT_EQ(transportProtocolFromRaw(bad), std::nullopt) << bad;
}

// Builds a tcp service record in local.; the same name always gives the same id, which the table
// tests use as the lookup key, and model lets a replacement differ in its TXT record only.
DiscoveredService browsedRecord(const std::string& name, const std::string& model = "TARN") {
  return DiscoveredService::fromBrowseResult(
      {Endpoint::service(name, "_oca._tcp.", "local."), TXTRecord{{"model", model}}});
}

// Sorts the names so that comparisons do not depend on the table's iteration order.
std::vector<std::string> namesIn(const DeviceTable& table) {
  std::vector<std::string> names;
  for (const auto& [id, record] : table) names.push_back(record.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A copy is a snapshot: no change of the table reaches it, whichever way the change goes,
// and no change of a copy reaches the table.
TEST(DeviceTableTest, ACopyKeepsWhatTheTableHeldWhenItWasTaken) {
  // Each case applies one kind of change to the table after a snapshot has been taken.
  struct Case {
    const char* what;
    void (*change)(DeviceTable&);
  };
  const Case cases[] = {
      {"insert", [](DeviceTable& t) { t.insert_or_assign(browsedRecord("C").id, browsedRecord("C")); }},
      {"replace", [](DeviceTable& t) { t.insert_or_assign(browsedRecord("A").id, browsedRecord("A", "OTHER")); }},
      {"erase", [](DeviceTable& t) { EXPECT_EQ(t.erase(browsedRecord("A").id), 1u); }},
      {"clear", [](DeviceTable& t) { t.clear(); }},
      {"assign empty", [](DeviceTable& t) { t = {}; }},
  };
  for (const auto& c : cases) {
    DeviceTable table;
    for (const auto& name : {"A", "B"}) table.insert_or_assign(browsedRecord(name).id, browsedRecord(name));
    // Taken after both inserts, so until the change runs it must share its records with table.
    const DeviceTable before = table;
    EXPECT_TRUE(before.sharesRecordsWith(table)) << c.what;
    c.change(table);
    // Any of the changes, clear and assigning an empty table included, ends the sharing.
    EXPECT_FALSE(before.sharesRecordsWith(table)) << c.what;
    EXPECT_EQ(namesIn(before), (std::vector<std::string>{"A", "B"})) << c.what;
    // The replace case would have turned this model into OTHER if the snapshot had seen it.
    EXPECT_EQ(before.at(browsedRecord("A").id).txtRecord, (TXTRecord{{"model", "TARN"}})) << c.what;

    // The reverse direction: writing to a copy of the snapshot leaves the snapshot with its two
    // records.
    DeviceTable copy = before;
    copy.insert_or_assign(browsedRecord("D").id, browsedRecord("D"));
    EXPECT_FALSE(before.contains(browsedRecord("D").id)) << c.what;
    EXPECT_EQ(before.size(), 2u) << c.what;
  }

  // On an empty table begin equals end, find misses, and erasing an absent key returns 0 and
  // leaves the table empty.
  DeviceTable empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.find("A"), empty.end());
  EXPECT_EQ(empty.erase("A"), 0u);
  EXPECT_TRUE(empty.empty());
}

// Readers on other threads walk their snapshots while the owner keeps changing the table
// and copying it, as the device list route does; a reader sees whole snapshots only (run
// under ThreadSanitizer, this also shows that nothing is written while it is read).
TEST(DeviceTableTest, SnapshotsReadOnOtherThreadsStayWholeWhileTheTableChanges) {
  DeviceTable table;
  std::vector<std::thread> readers;
  // Rounds run 0 to 199. Each round with round % 3 == 2 erases the previous round's device, so 66
  // of 200 go and 134 remain, which is what 200 - 200 / 3 computes.
  for (int round = 0; round < 200; ++round) {
    const auto record = browsedRecord("Device " + std::to_string(round));
    table.insert_or_assign(record.id, record);
    if (round % 3 == 2) table.erase(browsedRecord("Device " + std::to_string(round - 1)).id);
    // Each reader captures a copy of the table and its size at that moment. It then counts the
    // entries whose key equals their record's id, a count that only a whole snapshot makes equal
    // to the captured size.
    readers.emplace_back([snapshot = table, expected = table.size()] {
      std::size_t seen = 0;
      for (const auto& [id, r] : snapshot) seen += id == r.id;
      EXPECT_EQ(seen, expected);
    });
  }
  // Every reader is joined before the final check, so each reader's expectation has run by then.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(table.size(), 200u - 200u / 3);
}

}  // namespace
}  // namespace tarn
