#include "DiscoveredService.h"

#include "platform/foundation/LocalizedText.h"

namespace tarn {

DiscoveredService DiscoveredService::fromBrowseResult(const BrowseResult& result) {
  const Endpoint::Service* service = result.endpoint.asService();
  return DiscoveredService{
      .id = result.endpoint.debugDescription(),
      .name = service ? service->name : "Unknown",
      .type = service ? service->type : "unknown",
      .endpoint = result.endpoint,
      .txtRecord = result.txtRecord.value_or(TXTRecord{}),
      .discoveredAt = std::chrono::system_clock::now(),
      .source = ServiceSource::discovered(),
  };
}

std::string transportWord(const std::string& type) {
  return localizedCaseInsensitiveContains(type, "_tcp") ? "tcp" : "udp";
}

std::optional<std::string> DiscoveredService::manualAddressLabel() const {
  const auto* manual = source.asManual();
  if (manual == nullptr) return std::nullopt;
  return manual->host + ":" + std::to_string(manual->port) + " (" + transportWord(type) + ")";
}

std::optional<std::string> DiscoveredService::endpointAddress() const {
  if (const auto* hp = endpoint.asHostPort()) return hp->host.text();
  if (const auto* s = endpoint.asService()) {
    std::string domain = s->domain.empty() ? "local." : s->domain;
    if (domain.back() != '.') domain += '.';
    return s->name + "." + s->type + domain;
  }
  return std::nullopt;
}

}  // namespace tarn
