/*
 * Builds device records from manual entries and DNS-SD browse results, and derives their address
 * texts. The id set here is what equality, hashing and the registry's tables key on.
 */
#include "DiscoveredService.h"

#include "platform/foundation/LocalizedText.h"
#include "platform/network/EndpointLabel.h"

namespace tarn {

DiscoveredService DiscoveredService::manualEntry(std::string name, std::string host, int port,
                                                 TransportProtocol proto) {
  // A number that is no 16-bit port falls back to the wildcard port rather than wrapping.
  const std::uint16_t networkPort = port >= 0 && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
  const bool udp = proto == TransportProtocol::udp;
  // The id keeps the port as given: port 70000 yields an id ending ":70000:tcp" while the endpoint
  // connects to port 0.
  return DiscoveredService{
      .id = "manual:" + host + ":" + std::to_string(port) + ":" + (udp ? "udp" : "tcp"),
      .name = std::move(name),
      .type = udp ? "_oca._udp." : "_oca._tcp.",
      .endpoint = Endpoint::hostPort(Host::name(host), networkPort),
      .txtRecord = {},
      .discoveredAt = std::chrono::system_clock::now(),
      .source = ServiceSource::manual(host, port),
  };
}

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
  // Any type without "_tcp", including the "unknown" of a result without a service endpoint, reads
  // as udp.
  return localizedCaseInsensitiveContains(type, "_tcp") ? "tcp" : "udp";
}

std::optional<std::string> DiscoveredService::manualAddressLabel() const {
  const auto* manual = source.asManual();
  if (manual == nullptr) return std::nullopt;
  return hostPortLabel(manual->host, manual->port, transportWord(type));
}

std::optional<std::string> DiscoveredService::endpointAddress() const {
  if (const auto* hp = endpoint.asHostPort()) return hp->host.text();
  if (const auto* s = endpoint.asService()) {
    // An empty domain stands for "local.": name "A" and type "_oca._tcp." give
    // "A._oca._tcp.local.".
    return s->name + "." + s->type + (s->domain.empty() ? "local." : withFinalDot(s->domain));
  }
  return std::nullopt;
}

}  // namespace tarn
