#include "DeviceRow.h"

namespace tarn {

std::string rowTitle(const MDNSServiceDiscovery& registry, const DiscoveredService& record) {
  if (auto it = registry.deviceNames->find(record.id); it != registry.deviceNames->end()) return it->second;
  return record.name;
}

std::string rowAddress(const MDNSServiceDiscovery& registry, const DiscoveredService& record) {
  if (auto it = registry.deviceAddresses->find(record.id); it != registry.deviceAddresses->end()) return it->second;
  if (auto label = record.manualAddressLabel()) return *label;
  return record.type;
}

}  // namespace tarn
