#pragma once

#include <string>
#include <string_view>

#include "TarnManager/discovery/DeviceTable.h"

namespace tarn {

// The body of "/api/devices": {"tcp":[...],"totalTCP":n,"totalUDP":n,"udp":[...]}, each
// device {"discoveredAt":s,"id":...,"name":...,"txtRecord":{...},"type":...}, in each
// table's own order. Written straight from the records, with nothing in between, and the
// very text nlohmann::json gives for the same values (compact, keys sorted, only what JSON
// requires escaped, ill-formed UTF-8 replaced by U+FFFD).
std::string devicesJSON(const DeviceTable& tcp, const DeviceTable& udp);

// Appends `text` as a JSON string, as above.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace tarn
