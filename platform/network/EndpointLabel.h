#pragma once

// Address labels as the device list and the log show them: "host:port (tcp)".

#include <string>

#include "platform/network/Endpoint.h"

namespace tarn {

// The text before the first "%": an address without its scope ("fe80::1%eth0" gives "fe80::1").
inline std::string textBeforeScope(const std::string& text) {
  return text.substr(0, text.find('%'));
}

// "host:port (label)", the host as given.
inline std::string hostPortLabel(const std::string& host, int port, const std::string& protocolLabel) {
  return host + ":" + std::to_string(port) + " (" + protocolLabel + ")";
}

// "host:port (label)" for a host and port (no brackets; any scope after "%" dropped),
// "name.domain (label)" for a service, the description otherwise.
inline std::string endpointLabel(const Endpoint& endpoint, const std::string& protocolLabel) {
  if (const auto* hp = endpoint.asHostPort()) {
    return hostPortLabel(textBeforeScope(hp->host.text()), hp->port, protocolLabel);
  }
  if (const auto* s = endpoint.asService()) {
    std::string text = s->name;
    if (!s->domain.empty()) text += "." + s->domain;
    return text + " (" + protocolLabel + ")";
  }
  return endpoint.debugDescription() + " (" + protocolLabel + ")";
}

}  // namespace tarn
