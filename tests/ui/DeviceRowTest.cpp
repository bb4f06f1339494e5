// The texts a device list shows of a record, and their fallbacks.

#include "TarnManager/ui/DeviceRow.h"
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

class DeviceRowTest : public RegistryTest {};

TEST_F(DeviceRowTest, TitleAndAddressFallBackFromStoredValuesToTheRecordsOwn) {
  const auto browsed = DiscoveredService::fromBrowseResult(service("Stage Left", "_oca._udp."));
  const auto manual = DiscoveredService::manualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  struct Case {
    const char* what;
    DiscoveredService record;
    std::optional<std::string> storedName, storedAddress;
    std::string title, address;
  };
  const Case cases[] = {
      {"browsed, nothing stored", browsed, {}, {}, "Stage Left", "_oca._udp."},
      {"browsed, probed", browsed, "Amp 1", "10.0.0.9:50000 (udp)", "Amp 1", "10.0.0.9:50000 (udp)"},
      {"manual, nothing stored", manual, {}, {}, "10.0.0.5", "10.0.0.5:65000 (tcp)"},
      {"manual, probed", manual, "Desk", "10.0.0.5:65000 (tcp)", "Desk", "10.0.0.5:65000 (tcp)"},
      {"an empty stored name still wins", browsed, "", {}, "", "_oca._udp."},
  };
  for (const auto& c : cases) {
    registry->deviceNames.mutate([&](auto& names) {
      names.clear();
      if (c.storedName) names[c.record.id] = *c.storedName;
    });
    registry->deviceAddresses.mutate([&](auto& addresses) {
      addresses.clear();
      if (c.storedAddress) addresses[c.record.id] = *c.storedAddress;
    });
    EXPECT_EQ(rowTitle(*registry, c.record), c.title) << c.what;
    EXPECT_EQ(rowAddress(*registry, c.record), c.address) << c.what;
  }
}

}  // namespace
}  // namespace tarn::test
