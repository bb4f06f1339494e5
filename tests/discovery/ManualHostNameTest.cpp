// A manual entry given by host name rather than address: the real prober resolves the name
// and reaches an emulated device over loopback, as it does for an entry the user types.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/runtime/BackgroundPool.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/ExecutorRigs.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace tarn::test {
namespace {

class ManualHostNameTest : public ::testing::Test {
 protected:
  GLibLoopAndPool rig;
  FakeBrowserFactory browsers;
  CapturedLog log;
  std::shared_ptr<MDNSServiceDiscovery> registry = MDNSServiceDiscovery::create({
      .mainExecutor = rig.mainExecutor(),
      .backgroundExecutor = rig.backgroundExecutor(),
      .makeBrowser = browsers.factory(),
      .makeProber = [] { return std::make_shared<OCADeviceProber>(); },
      .probeRetryDelays = {0s, 0s},
  });

  void TearDown() override {
    for (auto& [id, task] : RegistryAccess::proberTasks(*registry)) task.cancel();
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_TRUE(rig.runUntil([&] { return weak.expired(); })) << "a probe task outlived its registry's owner";
    // The prober's lanes hand each attempt's end back to the rig's pool, and close the
    // attempt's connection after it: they have to be done with the pool before it goes.
    EXPECT_TRUE(joinBackgroundPool(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
};

TEST_F(ManualHostNameTest, AnEntryByHostNameIsResolvedProbedAndNamed) {
  EmulatorProcess emulator({"--device", "Front Desk"});
  const auto devices = emulator.waitReady();
  ASSERT_EQ(devices.size(), 1u);
  const int port = devices[0].port;
  const std::string portText = std::to_string(port);

  struct Case {
    TransportProtocol proto;
    std::string id, label;
  };
  const Case cases[] = {
      {TransportProtocol::tcp, "manual:localhost:" + portText + ":tcp", "localhost:" + portText + " (tcp)"},
      // A UDP entry is probed over TCP all the same.
      {TransportProtocol::udp, "manual:localhost:" + portText + ":udp", "localhost:" + portText + " (udp)"},
  };
  for (const auto& c : cases) registry->addManualEntry("localhost", "localhost", port, c.proto);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(rig.runUntil([&] {
      const auto& statuses = registry->deviceProbeStatuses();
      const auto it = statuses.find(c.id);
      return it != statuses.end() && it->second.kind() != DeviceProbeStatus::Kind::pending;
    })) << "the probe never ended";
    EXPECT_EQ(registry->deviceProbeStatuses().at(c.id), DeviceProbeStatus::success());
    EXPECT_EQ(registry->deviceNames().at(c.id), "Front Desk");
    EXPECT_EQ(registry->deviceAddresses().at(c.id), c.label);
    EXPECT_EQ(registry->manualEntries().at(c.id).name, "localhost");
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Probe attempt"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarn::test
