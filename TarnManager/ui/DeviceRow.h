#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"

namespace tarn {

// What the device list shows of each record, and what its buttons act on, from the
// registry's current tables and the selected id. Nothing here is kept between reads.

// The probed DeviceName when there is one, otherwise the record's own name.
std::string rowTitle(const MDNSServiceDiscovery& registry, const DiscoveredService& record);
// The stored address label, else the manual address label, else the service type.
std::string rowAddress(const MDNSServiceDiscovery& registry, const DiscoveredService& record);

// The probe-state icon of a row: a circle (pending), a checkmark in a circle (success) or
// an x in a circle (failure); a record without a probe state has none. The window draws
// them with the program's own symbolic icons (Styles.h).
enum class StatusSymbol { circle, checkmarkCircle, xCircle };
std::optional<StatusSymbol> rowStatusSymbol(const MDNSServiceDiscovery& registry, const DiscoveredService& record);

bool isSelectedRow(const std::optional<std::string>& selectedDeviceID, const DiscoveredService& record);

// The first listed record with the selected id that is a manual entry. A manual entry
// that the list hides behind a browsed device of the same name does not count.
std::optional<DiscoveredService> selectedManualEntry(const std::vector<DiscoveredService>& allDevices,
                                                     const std::optional<std::string>& selectedDeviceID);
// Removes that entry from the registry, if there is one; the selection stays as it is.
void removeSelectedManualEntry(MDNSServiceDiscovery& registry, const std::optional<std::string>& selectedDeviceID);

// Everything one row draws, so a list can tell which rows changed.
struct DeviceRowContent {
  std::string id;
  std::string title;
  std::string address;
  std::optional<std::string> endpoint;  // the third line, absent when the record has no endpoint address
  std::optional<StatusSymbol> status;
  std::chrono::system_clock::time_point discoveredAt;
  bool selected = false;

  friend bool operator==(const DeviceRowContent&, const DeviceRowContent&) = default;
};

// The rows of the device list, in the order of `allDevices`.
std::vector<DeviceRowContent> deviceRows(const MDNSServiceDiscovery& registry,
                                         const std::vector<DiscoveredService>& allDevices,
                                         const std::optional<std::string>& selectedDeviceID);

}  // namespace tarn
