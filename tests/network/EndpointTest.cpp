/*
 * Pins the text that Endpoint and Host produce: debugDescription for service, host-and-port and
 * other endpoints, the final-dot helpers for DNS-SD names, and how Host::parse tells address
 * literals from names.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/network/Endpoint.h"

namespace tarn {
namespace {

namespace ip = boost::asio::ip;

TEST(EndpointTest, DebugDescriptionsAreStableTexts) {
  auto v6 = ip::make_address_v6("fe80::1");
  // The expected text shows this scope as the interface name lo, so the case depends on index 1
  // naming that interface on the machine running the test.
  v6.scope_id(1);  // the loopback interface's index
  struct Case {
    Endpoint endpoint;
    std::string text;
  };
  // Type and domain written with or without a final dot describe the same way. An interface
  // follows a %, and an IPv6 address is bracketed so its colons stay apart from the port's.
  const Case cases[] = {
      {Endpoint::service("Stage Left", "_oca._tcp.", "local."), "Stage Left._oca._tcp.local."},
      {Endpoint::service("Stage Left", "_oca._tcp", "local"), "Stage Left._oca._tcp.local."},
      {Endpoint::service("Stage Left", "_oca._udp.", "local."), "Stage Left._oca._udp.local."},
      {Endpoint::service("Amp", "_oca._tcp.", "local.", "eth0"), "Amp._oca._tcp.local.%eth0"},
      {Endpoint::hostPort(Host::name("amp.local"), 65000), "amp.local:65000"},
      {Endpoint::hostPort(Host::name("amp.local", "eth1"), 65000), "amp.local%eth1:65000"},
      {Endpoint::hostPort(Host::parse("192.168.1.20"), 50000), "192.168.1.20:50000"},
      {Endpoint::hostPort(Host::parse("::1"), 7), "[::1]:7"},
      {Endpoint::hostPort(Host::address(v6), 7), "[fe80::1%lo]:7"},
      {Endpoint::other("unix:/tmp/x"), "unix:/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.endpoint.debugDescription(), c.text);
}

TEST(EndpointTest, DNSSDNamesAreWrittenEitherWay) {
  struct Case {
    std::string name, withDot, withoutDot;
  };
  // An empty name gets no dot added, while "." loses its only character and becomes empty.
  const Case cases[] = {
      {"local", "local.", "local"},
      {"local.", "local.", "local"},
      {"_oca._tcp", "_oca._tcp.", "_oca._tcp"},
      {"", "", ""},
      {".", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withFinalDot(c.name), c.withDot);
    EXPECT_EQ(withoutFinalDot(c.name), c.withoutDot);
  }
}

TEST(EndpointTest, HostParseTellsAddressesFromNames) {
  EXPECT_TRUE(Host::parse("10.0.0.1").isIPv4());
  EXPECT_TRUE(Host::parse("fe80::2").isIPv6());
  EXPECT_TRUE(Host::parse("stage.local").isName());
  // An octet above 255 is not a valid IPv4 literal, so parse keeps this text as a name.
  EXPECT_TRUE(Host::parse("300.1.1.1").isName());
  EXPECT_EQ(Host::parse("fe80::2").text(), "fe80::2");
}

}  // namespace
}  // namespace tarn
