/*
 * Checks the label endpointLabel builds for each endpoint kind with a transport word. Also checks
 * that Ocp1BonjourTCPConnection objects for one endpoint share a prefix, compare equal and label
 * themselves from that endpoint before any connection is made.
 */
#include <string>

#include <gtest/gtest.h>

#include "TarnManager/probe/Ocp1BonjourTCPConnection.h"
#include "platform/network/EndpointLabel.h"

namespace tarn {
namespace {

TEST(EndpointLabelTest, LabelsByEndpointKind) {
  struct Case {
    Endpoint endpoint;
    std::string label;
  };
  // Host text loses everything from a % on, so "%weird" leaves only the port. Service labels keep
  // the name and domain but drop the type, and an empty domain leaves the bare name.
  const Case cases[] = {
      {Endpoint::hostPort(Host::parse("192.168.1.20"), 50000), "192.168.1.20:50000 (tcp)"},
      {Endpoint::hostPort(Host::parse("fe80::1%1"), 50000), "fe80::1:50000 (tcp)"},  // scope dropped, no brackets
      {Endpoint::hostPort(Host::name("amp.local"), 7), "amp.local:7 (tcp)"},
      {Endpoint::hostPort(Host::name("%weird"), 7), ":7 (tcp)"},
      {Endpoint::service("Stage Left", "_oca._tcp.", "local."), "Stage Left.local. (tcp)"},
      {Endpoint::service("Stage Left", "_oca._tcp.", ""), "Stage Left (tcp)"},
      {Endpoint::other("opaque"), "opaque (tcp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointLabel(c.endpoint, "tcp"), c.label);
}

TEST(EndpointLabelTest, ConnectionsForOneEndpointShareTheirPrefixAndUseTheEndpointBeforeConnecting) {
  const auto endpoint = Endpoint::service("Stage Left", "_oca._tcp.", "local.");
  Ocp1BonjourTCPConnection a(endpoint, {}), b(endpoint, {});
  EXPECT_EQ(a.connectionPrefix(), "oca/tcp/Stage Left._oca._tcp.local.");
  EXPECT_TRUE(a == b);
  // Before connecting, the label comes from the service endpoint itself, with the word given here.
  EXPECT_EQ(a.connectedAddressLabel("udp"), "Stage Left.local. (udp)");
  Ocp1BonjourTCPConnection c(Endpoint::hostPort(Host::parse("10.0.0.2"), 65000), {});
  EXPECT_EQ(c.connectedAddressLabel("tcp"), "10.0.0.2:65000 (tcp)");
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace tarn
