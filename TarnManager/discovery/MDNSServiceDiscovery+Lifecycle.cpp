#include <chrono>
#include <cstdint>

#include "MDNSServiceDiscovery.h"
#include "platform/runtime/Log.h"

namespace tarn {

void MDNSServiceDiscovery::startDiscovery() {
  if (*isDiscovering) {
    logLine("⚠️ mDNS discovery already running");
    return;
  }
  logLine("🔍 Starting mDNS service discovery...");
  startBrowser("_oca._tcp.", &MDNSServiceDiscovery::tcpDevices, &MDNSServiceDiscovery::tcpBrowser);
  startBrowser("_oca._udp.", &MDNSServiceDiscovery::udpDevices, &MDNSServiceDiscovery::udpBrowser);
  isDiscovering.set(true);
  logLine("✅ mDNS discovery started for _oca._tcp. and _oca._udp.");
}

void MDNSServiceDiscovery::stopDiscovery() {
  if (!*isDiscovering) return;
  logLine("🛑 Stopping mDNS discovery...");
  for (BrowserField field : {&MDNSServiceDiscovery::tcpBrowser, &MDNSServiceDiscovery::udpBrowser}) {
    auto& browser = this->*field;
    if (!browser) continue;
    // Handlers go first, so the browser's own "cancelled" report reaches nobody.
    browser->setStateUpdateHandler({});
    browser->setBrowseResultsChangedHandler({});
    browser->cancel();
    browser.reset();
  }
  isDiscovering.set(false);
  logLine("✅ mDNS discovery stopped");
}

void MDNSServiceDiscovery::restartDiscovery() {
  logLine("🔄 Restarting mDNS discovery...");
  stopDiscovery();
  for (auto& [id, task] : proberTasks) retireProbe(std::move(task));
  proberTasks.clear();
  deviceProbeGenerations.clear();
  deviceNames.set({});
  deviceAddresses.set({});
  deviceProbeStatuses.set({});
  tcpDevices.set({});
  udpDevices.set({});
  logLine("🗑️ Cleared all discovered devices");
  startDiscovery();
}

void MDNSServiceDiscovery::addManualEntry(std::string name, std::string host, int port, TransportProtocol proto) {
  const auto record = DiscoveredService::manualEntry(std::move(name), std::move(host), port, proto);
  manualEntries.mutate([&](DeviceTable& table) { table.insert_or_assign(record.id, record); });
  deviceAddresses.mutate([&](auto& addresses) { addresses.insert_or_assign(record.id, *record.manualAddressLabel()); });
  startProbe(record);
}

void MDNSServiceDiscovery::removeManualEntry(const std::string& id) {
  manualEntries.mutate([&](DeviceTable& table) { table.erase(id); });
  forgetDevice(id);
}

void MDNSServiceDiscovery::forgetDevice(const std::string& id) {
  if (auto it = proberTasks.find(id); it != proberTasks.end()) retireProbe(std::move(it->second));
  proberTasks.erase(id);
  // Without its generation, a probe that is past its last cancellation check stores nothing.
  deviceProbeGenerations.erase(id);
  deviceNames.mutate([&](auto& names) { names.erase(id); });
  deviceAddresses.mutate([&](auto& addresses) { addresses.erase(id); });
  deviceProbeStatuses.mutate([&](auto& statuses) { statuses.erase(id); });
}

}  // namespace tarn
