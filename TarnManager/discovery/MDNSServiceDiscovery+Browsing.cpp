/*
 * Runs one DNS-SD browser per service type and keeps the registry's device tables in step with its
 * results. Browser callbacks arrive on the browser's thread and are reposted to the main executor,
 * where each change is handled as added, changed or removed. Accepted records must carry a TXT
 * "model" starting with "TARN"; they are stored in the table given and probed, and a TCP sighting
 * replaces a UDP one of the same name. A removal drops the record and forgets its device state.
 */
#include <algorithm>

#include "MDNSServiceDiscovery.h"
#include "platform/foundation/UTF8.h"
#include "platform/runtime/Log.h"

namespace tarn {

void MDNSServiceDiscovery::startBrowser(const std::string& serviceType, DeviceTableField table,
                                        BrowserField browserField) {
  // The browser comes from the environment, so the tests' fake browsers take the place of DNS-SD
  // here.
  auto browser = environment_.makeBrowser(serviceType);
  // The handlers run on the browser's own thread: they hand their arguments to the main
  // actor and touch nothing else. They hold the registry weakly, so a running browser
  // never keeps it alive.
  browser->setStateUpdateHandler(
      [weak = weak_from_this(), main = environment_.mainExecutor, serviceType](BrowserState state) {
        // The state is moved into the posted handler, so the main actor works on its own value
        // rather than the browser thread's.
        asio::post(main, [weak, serviceType, state = std::move(state)] {
          if (auto self = weak.lock()) self->handleBrowserState(state, serviceType);
        });
      });
  browser->setBrowseResultsChangedHandler([weak = weak_from_this(), main = environment_.mainExecutor, serviceType,
                                           table](std::vector<BrowseResultChange> changes, std::size_t total) {
    asio::post(main, [weak, serviceType, table, changes = std::move(changes), total] {
      if (auto self = weak.lock()) self->handleBrowseResults(changes, total, serviceType, table);
    });
  });
  this->*browserField = browser;
  browser->start();
  logLine("🔍 Browser started for " + serviceType);
}

void MDNSServiceDiscovery::handleBrowseResults(const std::vector<BrowseResultChange>& changes, std::size_t total,
                                               const std::string& serviceType, DeviceTableField table) {
  logLine("🔍 Browser [" + serviceType + "]: " + std::to_string(changes.size()) + " changes, " + std::to_string(total) +
          " total services");
  for (const auto& change : changes) {
    switch (change.kind) {
      case BrowseResultChange::Kind::added: acceptBrowseResult(change.result, false, serviceType, table); break;
      case BrowseResultChange::Kind::changed: acceptBrowseResult(change.result, true, serviceType, table); break;
      case BrowseResultChange::Kind::removed: removeBrowseResult(change.result, serviceType, table); break;
      // Change kinds other than added, changed and removed are ignored.
      default: break;
    }
  }
}

void MDNSServiceDiscovery::acceptBrowseResult(const BrowseResult& result, bool isUpdate, const std::string& serviceType,
                                              DeviceTableField table) {
  // The record is built before the filter so that the ignore lines can log its name.
  const auto record = DiscoveredService::fromBrowseResult(result);
  const auto model = record.txtRecord.find("model");
  if (model == record.txtRecord.end()) {
    logLine("🚫 Ignoring device " + escapedForLog(record.name) + ": model key not found in TXT record");
    return;
  }
  // The prefix test is case-sensitive: "TARN-8" is accepted, "tarn-8" is ignored.
  if (!model->second.starts_with("TARN")) {
    logLine("🚫 Ignoring device " + escapedForLog(record.name) + ": model '" + escapedForLog(model->second) +
            "' does not start with TARN");
    return;
  }

  (this->*table).mutate([&](DeviceTable& devices) { devices.insert_or_assign(record.id, record); });
  // Added and changed results are both probed, so an updated record is probed again.
  startProbe(record);
  logLine((isUpdate ? "🔄 Updated device: " : "➕ Found device: ") + escapedForLog(record.name) + " (" + serviceType +
          ")");

  // A device seen over TCP is listed once: its UDP sighting of the same name gives way.
  if (!serviceType.ends_with("tcp.")) return;
  const auto& udp = *udpDevices_;
  const auto twin =
      std::find_if(udp.begin(), udp.end(), [&](const auto& entry) { return entry.second.name == record.name; });
  if (twin == udp.end()) return;
  // The id is copied first because twin points into the table that the erase changes or replaces.
  const std::string twinId = twin->first;
  udpDevices_.mutate([&](DeviceTable& devices) { devices.erase(twinId); });
  logLine("🔄 Promoted " + escapedForLog(record.name) + " to TCP — removed UDP entry");
}

void MDNSServiceDiscovery::removeBrowseResult(const BrowseResult& result, const std::string& serviceType,
                                              DeviceTableField table) {
  // An id that is not in the table, as for a device the model filter ignored, makes the erase a
  // no-op, and forgetDevice still runs.
  const std::string id = result.endpoint.debugDescription();
  (this->*table).mutate([&](DeviceTable& devices) { devices.erase(id); });
  forgetDevice(id);
  logLine("➖ Lost device: " + escapedForLog(id) + " (" + serviceType + ")");
}

void MDNSServiceDiscovery::handleBrowserState(const BrowserState& state, const std::string& serviceType) {
  // The prefix begins with a space so that it follows each state's emoji.
  const std::string prefix = " Browser [" + serviceType + "]: ";
  switch (state.kind) {
    case BrowserState::Kind::setup: logLine("🔍" + prefix + "Setup"); break;
    case BrowserState::Kind::ready: logLine("✅" + prefix + "Ready - actively discovering"); break;
    case BrowserState::Kind::waiting: logLine("⏳" + prefix + "Waiting - " + state.error); break;
    case BrowserState::Kind::failed: logLine("❌" + prefix + "Failed - " + state.error); break;
    case BrowserState::Kind::cancelled: logLine("🛑" + prefix + "Cancelled"); break;
    default: logLine("⚠️" + prefix + "Unknown state"); break;
  }
}

}  // namespace tarn
