// The JSON routes' bodies, the device list among them, read from a registry.

#include <nlohmann/json.hpp>

#include "TarnManager/LocalAPIServer/LocalAPIServer.h"
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

using json = nlohmann::json;

json bodyOf(const http::Response& response) {
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers, (decltype(response.headers){{"Content-Type", "application/json"}}));
  return json::parse(response.body);
}

TEST(JsonRoutesTest, FixedRoutesAnswerTheirShapes) {
  const json data = bodyOf(handleDataRequest());
  EXPECT_EQ(data, json({{"items", {"Apple", "Banana", "Cherry", "Date"}}, {"count", 4}, {"version", "1.0"}}));

  const json first = bodyOf(handleHelloRequest());
  const json second = bodyOf(handleHelloRequest());
  EXPECT_TRUE(first["message"].is_string());
  EXPECT_TRUE(first["server"].is_string());
  ASSERT_TRUE(first["timestamp"].is_number_float());
  EXPECT_GT(first["timestamp"].get<double>(), 1.7e9);
  EXPECT_GE(second["timestamp"].get<double>(), first["timestamp"].get<double>());

  const json time = bodyOf(handleTimeRequest());
  ASSERT_TRUE(time["currentTime"].is_string());
  EXPECT_FALSE(time["currentTime"].get<std::string>().empty());
  ASSERT_TRUE(time["timezone"].is_string());
  EXPECT_FALSE(time["timezone"].get<std::string>().empty());
}

class DevicesRouteTest : public RegistryTest {
 protected:
  http::Response request(const std::weak_ptr<LocalAPIServer>& server) {
    http::Response response;
    asio::co_spawn(io, handleDevicesRequest(server, io.get_executor()), [&](std::exception_ptr error, http::Response r) {
      ASSERT_FALSE(error);
      response = std::move(r);
    });
    io.run();
    io.restart();
    return response;
  }
  void add(Published<DeviceTable>& table, const BrowseResult& result) {
    const auto record = DiscoveredService::fromBrowseResult(result);
    table.mutate([&](DeviceTable& t) { t.insert_or_assign(record.id, record); });
  }
};

TEST_F(DevicesRouteTest, ListsBothBrowsersTablesAndNothingElse) {
  auto server = LocalAPIServer::create(io.get_executor(), registry, "/nonexistent");

  json empty = bodyOf(request(server));
  EXPECT_EQ(empty, json({{"tcp", json::array()}, {"udp", json::array()}, {"totalTCP", 0}, {"totalUDP", 0}}));

  add(registry->tcpDevices, service("Stage Left", "_oca._tcp.", TXTRecord{{"model", "TARN-8"}}));
  add(registry->udpDevices, service("Amp", "_oca._udp.", TXTRecord{}));
  add(registry->udpDevices, service("Bad Bytes", "_oca._udp.", TXTRecord{{"model", "TARN\xff"}}));
  const auto manual = DiscoveredService::manualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  registry->manualEntries.mutate([&](DeviceTable& t) { t.insert_or_assign(manual.id, manual); });

  const json body = bodyOf(request(server));
  EXPECT_EQ(body["totalTCP"], 1);
  EXPECT_EQ(body["totalUDP"], 2);
  ASSERT_EQ(body["tcp"].size(), 1u);
  const json& device = body["tcp"][0];
  EXPECT_EQ(device["id"], "Stage Left._oca._tcp.local.");
  EXPECT_EQ(device["name"], "Stage Left");
  EXPECT_EQ(device["type"], "_oca._tcp.");
  EXPECT_EQ(device["txtRecord"], json({{"model", "TARN-8"}}));
  EXPECT_TRUE(device["discoveredAt"].is_number_float());
  EXPECT_EQ(device.size(), 5u);
  for (const auto& udp : body["udp"]) {
    if (udp["name"] == "Amp") EXPECT_EQ(udp["txtRecord"], json::object());
    if (udp["name"] == "Bad Bytes") EXPECT_EQ(udp["txtRecord"]["model"], "TARN\xEF\xBF\xBD");
  }
}

TEST_F(DevicesRouteTest, AnswersServerErrorOnceTheServerOrRegistryIsGone) {
  auto server = LocalAPIServer::create(io.get_executor(), registry, "/nonexistent");
  std::weak_ptr<LocalAPIServer> weak = server;
  registry.reset();
  EXPECT_EQ(request(weak).status, 500u);
  EXPECT_EQ(request(weak).body, "");
  server.reset();
  EXPECT_EQ(request(weak).status, 500u);
  EXPECT_EQ(handleTimeRequest().status, 200u);
}

}  // namespace
}  // namespace tarn::test
