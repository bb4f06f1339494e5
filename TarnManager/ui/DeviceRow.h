#pragma once

#include <string>

#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"

namespace tarn {

// What a device list shows of one record, from the registry's current tables.

// The probed DeviceName when there is one, otherwise the record's own name.
std::string rowTitle(const MDNSServiceDiscovery& registry, const DiscoveredService& record);
// The stored address label, else the manual address label, else the service type.
std::string rowAddress(const MDNSServiceDiscovery& registry, const DiscoveredService& record);

}  // namespace tarn
