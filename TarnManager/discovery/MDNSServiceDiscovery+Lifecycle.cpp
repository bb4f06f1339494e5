/*
 * Starts, stops and restarts the registry's two DNS-SD browsers, and adds or removes manual device
 * entries. startDiscovery opens one browser per service type, each filling its own device table.
 * stopDiscovery detaches each browser's handlers before cancelling and dropping it.
 * restartDiscovery stops, cancels every probe, empties every table, then starts again. A manual
 * entry gets an address label and a probe at once; removing it drops every per-device value under
 * its id.
 */
#include <chrono>
#include <cstdint>

#include "MDNSServiceDiscovery.h"
#include "platform/runtime/Log.h"

namespace tarn {

void MDNSServiceDiscovery::startDiscovery() {
  // Without this guard a second call would open two more browsers over the running ones.
  if (*isDiscovering_) {
    logLine("⚠️ mDNS discovery already running");
    return;
  }
  logLine("🔍 Starting mDNS service discovery...");
  startBrowser("_oca._tcp.", &MDNSServiceDiscovery::tcpDevices_, &MDNSServiceDiscovery::tcpBrowser_);
  startBrowser("_oca._udp.", &MDNSServiceDiscovery::udpDevices_, &MDNSServiceDiscovery::udpBrowser_);
  isDiscovering_.set(true);
  logLine("✅ mDNS discovery started for _oca._tcp. and _oca._udp.");
}

void MDNSServiceDiscovery::stopDiscovery() {
  if (!*isDiscovering_) return;
  logLine("🛑 Stopping mDNS discovery...");
  for (BrowserField field : {&MDNSServiceDiscovery::tcpBrowser_, &MDNSServiceDiscovery::udpBrowser_}) {
    auto& browser = this->*field;
    if (!browser) continue;
    // Handlers go first, so the browser's own "cancelled" report reaches nobody.
    browser->setStateUpdateHandler({});
    browser->setBrowseResultsChangedHandler({});
    browser->cancel();
    browser.reset();
  }
  isDiscovering_.set(false);
  logLine("✅ mDNS discovery stopped");
}

void MDNSServiceDiscovery::restartDiscovery() {
  logLine("🔄 Restarting mDNS discovery...");
  stopDiscovery();
  // Cancelled tasks go to retiredProbes_ rather than being dropped, so endProbing can still wait
  // for them to end.
  for (auto& [id, task] : proberTasks_) retireProbe(std::move(task));
  proberTasks_.clear();
  deviceProbeGenerations_.clear();
  deviceNames_.set({});
  deviceAddresses_.set({});
  deviceProbeStatuses_.set({});
  tcpDevices_.set({});
  udpDevices_.set({});
  logLine("🗑️ Cleared all discovered devices");
  startDiscovery();
}

void MDNSServiceDiscovery::addManualEntry(std::string name, std::string host, int port, TransportProtocol proto) {
  const auto record = DiscoveredService::manualEntry(std::move(name), std::move(host), port, proto);
  manualEntries_.mutate([&](DeviceTable& table) { table.insert_or_assign(record.id, record); });
  deviceAddresses_.mutate(
      [&](auto& addresses) { addresses.insert_or_assign(record.id, *record.manualAddressLabel()); });
  startProbe(record);
}

void MDNSServiceDiscovery::removeManualEntry(const std::string& id) {
  manualEntries_.mutate([&](DeviceTable& table) { table.erase(id); });
  forgetDevice(id);
}

void MDNSServiceDiscovery::forgetDevice(const std::string& id) {
  // The task is moved out to retireProbe first; the erase below then removes only the emptied
  // entry.
  if (auto it = proberTasks_.find(id); it != proberTasks_.end()) retireProbe(std::move(it->second));
  proberTasks_.erase(id);
  // Without its generation, a probe that is past its last cancellation check stores nothing.
  deviceProbeGenerations_.erase(id);
  deviceNames_.mutate([&](auto& names) { names.erase(id); });
  deviceAddresses_.mutate([&](auto& addresses) { addresses.erase(id); });
  deviceProbeStatuses_.mutate([&](auto& statuses) { statuses.erase(id); });
}

}  // namespace tarn
