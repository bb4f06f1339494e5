#pragma once

// The tests' way into a device registry: its writable tables, its browsers, its probe tasks
// and generations, and the steps its browsers and its probing take. Callers outside tests
// read the registry and call its operations only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"

namespace tarn::test {

struct RegistryAccess {
  using Registry = MDNSServiceDiscovery;

  static Published<DeviceTable>& tcpDevices(Registry& r) { return r.tcpDevices_; }
  static Published<DeviceTable>& udpDevices(Registry& r) { return r.udpDevices_; }
  static Published<DeviceTable>& manualEntries(Registry& r) { return r.manualEntries_; }
  static Published<Registry::NameTable>& deviceNames(Registry& r) { return r.deviceNames_; }
  static Published<Registry::NameTable>& deviceAddresses(Registry& r) { return r.deviceAddresses_; }
  static Published<Registry::StatusTable>& deviceProbeStatuses(Registry& r) { return r.deviceProbeStatuses_; }
  static Published<bool>& isDiscovering(Registry& r) { return r.isDiscovering_; }

  static std::shared_ptr<ServiceBrowser>& tcpBrowser(Registry& r) { return r.tcpBrowser_; }
  static std::shared_ptr<ServiceBrowser>& udpBrowser(Registry& r) { return r.udpBrowser_; }
  static std::unordered_map<std::string, Task>& proberTasks(Registry& r) { return r.proberTasks_; }
  static const std::unordered_map<std::string, std::int64_t>& deviceProbeGenerations(const Registry& r) {
    return r.deviceProbeGenerations_;
  }

  static void startProbe(Registry& r, const DiscoveredService& record) { r.startProbe(record); }
  // Applies a batch as the browser of `serviceType` ("_oca._tcp." or "_oca._udp.") hands it over.
  static void handleBrowseResults(Registry& r, const std::vector<BrowseResultChange>& changes, std::size_t total,
                                  const std::string& serviceType) {
    const bool tcp = serviceType == "_oca._tcp.";
    r.handleBrowseResults(changes, total, serviceType, tcp ? &Registry::tcpDevices_ : &Registry::udpDevices_);
  }
};

// Stores a record in one of a registry's device tables, announced as every write is.
inline void put(Published<DeviceTable>& table, const DiscoveredService& record) {
  table.mutate([&](DeviceTable& t) { t.insert_or_assign(record.id, record); });
}

}  // namespace tarn::test
