/*
 * Derives what each row of the device list shows from a record and the registry's tables of names,
 * addresses and probe statuses, keyed by record id and read anew on every call. deviceRows
 * combines the per-field functions into one DeviceRowContent per record. selectedManualEntry and
 * removeSelectedManualEntry give the remove button its target.
 */
#include "DeviceRow.h"

namespace tarn {

std::string rowTitle(const MDNSServiceDiscovery& registry, const DiscoveredService& record) {
  // A probed name stored for the id wins over the name the record was announced or entered with.
  if (auto it = registry.deviceNames().find(record.id); it != registry.deviceNames().end()) return it->second;
  return record.name;
}

std::string rowAddress(const MDNSServiceDiscovery& registry, const DiscoveredService& record) {
  if (auto it = registry.deviceAddresses().find(record.id); it != registry.deviceAddresses().end()) return it->second;
  // A manual entry with no stored address shows its manual label. A browsed record with neither
  // shows its service type.
  if (auto label = record.manualAddressLabel()) return *label;
  return record.type;
}

std::optional<StatusSymbol> rowStatusSymbol(const MDNSServiceDiscovery& registry, const DiscoveredService& record) {
  const auto it = registry.deviceProbeStatuses().find(record.id);
  if (it == registry.deviceProbeStatuses().end()) return std::nullopt;
  switch (it->second.kind()) {
    case DeviceProbeStatus::Kind::pending: return StatusSymbol::circle;
    case DeviceProbeStatus::Kind::success: return StatusSymbol::checkmarkCircle;
    case DeviceProbeStatus::Kind::failure: return StatusSymbol::xCircle;
  }
  // Reached only for a kind value outside the three handled cases.
  return std::nullopt;
}

bool isSelectedRow(const std::optional<std::string>& selectedDeviceID, const DiscoveredService& record) {
  return selectedDeviceID && *selectedDeviceID == record.id;
}

std::optional<DiscoveredService> selectedManualEntry(const std::vector<DiscoveredService>& allDevices,
                                                     const std::optional<std::string>& selectedDeviceID) {
  if (!selectedDeviceID) return std::nullopt;
  for (const auto& record : allDevices) {
    // A record with the id that is not manual is passed over, and the search goes on through the
    // rest of the list.
    if (record.id == *selectedDeviceID && record.source.isManual()) return record;
  }
  return std::nullopt;
}

void removeSelectedManualEntry(MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID) {
  if (auto entry = selectedManualEntry(registry.allDevices(), selectedDeviceID)) registry.removeManualEntry(entry->id);
}

std::vector<DeviceRowContent> deviceRows(const MDNSServiceDiscovery& registry,
                                         const std::vector<DiscoveredService>& allDevices,
                                         const std::optional<std::string>& selectedDeviceID) {
  std::vector<DeviceRowContent> rows;
  rows.reserve(allDevices.size());
  for (const auto& record : allDevices) {
    // One row per record, in the same order. DiscoveryPanelView::update relies on this to pair
    // rows[i] with devices[i].
    rows.push_back(DeviceRowContent{
        .id = record.id,
        .title = rowTitle(registry, record),
        .address = rowAddress(registry, record),
        .endpoint = record.endpointAddress(),
        .status = rowStatusSymbol(registry, record),
        .discoveredAt = record.discoveredAt,
        .selected = isSelectedRow(selectedDeviceID, record),
    });
  }
  return rows;
}

}  // namespace tarn
