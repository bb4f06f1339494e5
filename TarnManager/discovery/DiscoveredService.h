#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "TarnManager/discovery/ServiceSource.h"
#include "TarnManager/discovery/TransportProtocol.h"
#include "platform/network/Endpoint.h"

namespace tarn {

// One sighting of a device: from a DNS-SD browse result or from the user's manual entry.
// A record never changes; identity, equality and hashing go by `id` alone.
struct DiscoveredService {
  std::string id;
  std::string name;
  std::string type;
  Endpoint endpoint;
  TXTRecord txtRecord;
  std::chrono::system_clock::time_point discoveredAt;
  ServiceSource source;

  // A record of a browse result, taken in now.
  static DiscoveredService fromBrowseResult(const BrowseResult& result);
  // The record of a device the user names by host, port and transport, taken in now. A port
  // outside 0...65535 keeps its number in the id and the label but connects to port 0.
  static DiscoveredService manualEntry(std::string name, std::string host, int port, TransportProtocol proto);

  // "host:port (tcp|udp)" for a manual record; nothing for a discovered one.
  std::optional<std::string> manualAddressLabel() const;
  // The host of a host-and-port endpoint, or name.type.domain of a service endpoint.
  std::optional<std::string> endpointAddress() const;

  friend bool operator==(const DiscoveredService& a, const DiscoveredService& b) { return a.id == b.id; }
};

// "tcp" when `type` contains "_tcp" ignoring case, otherwise "udp".
std::string transportWord(const std::string& type);

}  // namespace tarn

template <>
struct std::hash<tarn::DiscoveredService> {
  std::size_t operator()(const tarn::DiscoveredService& s) const noexcept { return std::hash<std::string>{}(s.id); }
};
