#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "TarnManager/discovery/DeviceProbeStatus.h"
#include "TarnManager/discovery/DiscoveredService.h"

namespace tarn {

// The device dictionary handed to the workspace page: "id", "name", "isManual",
// "manualHost", "manualPort", "type", "txtRecord" and "discoveredAt".
using DeviceData = nlohmann::json;
using ProbeStatusTable = std::unordered_map<std::string, DeviceProbeStatus>;

// What the workspace shows for the window's selection. The selection is a copy of the
// record taken when the user picked it; whether its probe failed is read from the
// registry's current statuses each time.

// True only when the selected id has a status entry and it is a failure.
bool selectedDeviceProbeFailed(const std::optional<DiscoveredService>& selected, const ProbeStatusTable& statuses);

// The base URL without a usable selection; otherwise the base URL, "/manage.html?id=" and
// the id percent-encoded for a URL query.
std::string workspaceURL(const std::string& baseURL, const std::optional<DiscoveredService>& selected,
                         const ProbeStatusTable& statuses);

// The selected record's dictionary, absent without a usable selection. "name" is the
// record's own name, not the probed one.
std::optional<DeviceData> selectedDeviceData(const std::optional<DiscoveredService>& selected,
                                             const ProbeStatusTable& statuses);

}  // namespace tarn
