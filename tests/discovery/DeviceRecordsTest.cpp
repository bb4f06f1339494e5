#include <chrono>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "TarnManager/discovery/DeviceProbeStatus.h"
#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/discovery/TransportProtocol.h"

namespace tarn {
namespace {

DiscoveredService manualRecord(const std::string& host, int port, const std::string& type) {
  return DiscoveredService{.id = "manual:" + host + ":" + std::to_string(port) + ":" + transportWord(type),
                           .name = host,
                           .type = type,
                           .endpoint = Endpoint::hostPort(Host::name(host), static_cast<std::uint16_t>(port)),
                           .txtRecord = {},
                           .discoveredAt = std::chrono::system_clock::now(),
                           .source = ServiceSource::manual(host, port)};
}

TEST(DiscoveredServiceTest, FromBrowseResult) {
  struct Case {
    const char* what;
    BrowseResult result;
    std::string id, name, type;
    TXTRecord txt;
  };
  const Case cases[] = {
      {"service with TXT", {Endpoint::service("Stage Left", "_oca._tcp.", "local."), TXTRecord{{"model", "TARN-8"}}},
       "Stage Left._oca._tcp.local.", "Stage Left", "_oca._tcp.", TXTRecord{{"model", "TARN-8"}}},
      {"service without TXT", {Endpoint::service("Amp", "_oca._udp.", "local."), std::nullopt},
       "Amp._oca._udp.local.", "Amp", "_oca._udp.", {}},
      {"not a service", {Endpoint::hostPort(Host::parse("10.0.0.5"), 65000), TXTRecord{{"model", "TARN"}}},
       "10.0.0.5:65000", "Unknown", "unknown", TXTRecord{{"model", "TARN"}}},
      {"other endpoint without TXT", {Endpoint::other("opaque"), std::nullopt}, "opaque", "Unknown", "unknown", {}},
  };
  for (const auto& c : cases) {
    const auto before = std::chrono::system_clock::now();
    const auto record = DiscoveredService::fromBrowseResult(c.result);
    EXPECT_EQ(record.id, c.id) << c.what;
    EXPECT_EQ(record.name, c.name) << c.what;
    EXPECT_EQ(record.type, c.type) << c.what;
    EXPECT_EQ(record.txtRecord, c.txt) << c.what;
    EXPECT_EQ(record.endpoint, c.result.endpoint) << c.what;
    EXPECT_FALSE(record.source.isManual()) << c.what;
    EXPECT_GE(record.discoveredAt, before) << c.what;
    EXPECT_EQ(record.manualAddressLabel(), std::nullopt) << c.what;
  }
}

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

TEST(DiscoveredServiceTest, ManualAddressLabel) {
  struct Case {
    std::string host;
    int port;
    std::string type;
    std::string label;
  };
  const Case cases[] = {
      {"192.168.1.20", 65000, "_oca._tcp.", "192.168.1.20:65000 (tcp)"},
      {"amp.local", 1, "_oca._udp.", "amp.local:1 (udp)"},
      {"fe80::1", 50000, "_oca._TCP.", "fe80::1:50000 (tcp)"},  // no brackets; capitals still tcp
      {"h", 65535, "weird", "h:65535 (udp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(manualRecord(c.host, c.port, c.type).manualAddressLabel(), c.label);
}

TEST(DiscoveredServiceTest, EndpointAddress) {
  auto withEndpoint = [](Endpoint e) {
    return DiscoveredService::fromBrowseResult({std::move(e), std::nullopt}).endpointAddress();
  };
  EXPECT_EQ(manualRecord("amp.local", 65000, "_oca._tcp.").endpointAddress(), "amp.local");
  EXPECT_EQ(withEndpoint(Endpoint::hostPort(Host::parse("10.1.2.3"), 5)), "10.1.2.3");
  EXPECT_EQ(withEndpoint(Endpoint::hostPort(Host::parse("fe80::1%1"), 5)), "fe80::1%lo");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "")), "S._oca._tcp.local.");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "local.")), "S._oca._tcp.local.");
  EXPECT_EQ(withEndpoint(Endpoint::service("S", "_oca._tcp.", "example.com")), "S._oca._tcp.example.com.");
  EXPECT_EQ(withEndpoint(Endpoint::other("x")), std::nullopt);
}

TEST(ValueTypesTest, TransportProtocolRawValues) {
  EXPECT_EQ(transportProtocolFromRaw("tcp"), TransportProtocol::tcp);
  EXPECT_EQ(transportProtocolFromRaw("udp"), TransportProtocol::udp);
  for (const char* bad : {"TCP", "Udp", "", "tcp ", "sctp"}) EXPECT_EQ(transportProtocolFromRaw(bad), std::nullopt) << bad;
  EXPECT_EQ(allTransportProtocols[0], TransportProtocol::tcp);
  EXPECT_EQ(rawValue(allTransportProtocols[1]), "udp");
}

TEST(ValueTypesTest, SourceAndStatusEquality) {
  std::hash<ServiceSource> h;
  EXPECT_EQ(ServiceSource::discovered(), ServiceSource::discovered());
  EXPECT_EQ(ServiceSource::manual("a", 1), ServiceSource::manual("a", 1));
  EXPECT_EQ(h(ServiceSource::manual("a", 1)), h(ServiceSource::manual("a", 1)));
  EXPECT_NE(ServiceSource::manual("a", 1), ServiceSource::manual("a", 2));
  EXPECT_NE(ServiceSource::manual("a", 1), ServiceSource::manual("A", 1));
  EXPECT_NE(ServiceSource::manual("a", 1), ServiceSource::discovered());

  EXPECT_EQ(DeviceProbeStatus::failure("timeout"), DeviceProbeStatus::failure("timeout"));
  EXPECT_NE(DeviceProbeStatus::failure("timeout"), DeviceProbeStatus::failure("noValue"));
  EXPECT_NE(DeviceProbeStatus::pending(), DeviceProbeStatus::success());
}

}  // namespace
}  // namespace tarn
