/*
 * Builds and prints the endpoint value types. Each factory wraps one alternative in the private
 * variant, and each text function branches on which alternative is held. A service's type and
 * domain are stored with a final dot, so the same service written with or without the dot compares
 * equal. Host::parse tries an address literal first and falls back to a name.
 */
#include "Endpoint.h"

namespace tarn {

std::string withFinalDot(std::string name) {
  // The empty name stays empty; "local" becomes "local." and "local." is unchanged.
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

std::string_view withoutFinalDot(std::string_view name) {
  // Removes at most one dot: "local.." gives "local.".
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

Host Host::name(std::string name, std::optional<std::string> interfaceName) {
  return Host(Name{std::move(name), std::move(interfaceName)});
}

Host Host::address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return Host(address.to_v4());
  return Host(address.to_v6());
}

Host Host::parse(const std::string& text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  // Text that make_address rejects, such as "mixer.local", becomes a name with no interface.
  if (!ec) return Host::address(address);
  return Host::name(text);
}

std::string Host::text() const {
  if (const auto* n = std::get_if<Name>(&value_)) return n->text;
  if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&value_)) return v4->to_string();
  // Neither a name nor IPv4, so the variant holds the IPv6 alternative.
  return std::get<boost::asio::ip::address_v6>(value_).to_string();
}

std::string Host::debugDescription() const {
  if (const auto* n = std::get_if<Name>(&value_); n && n->interfaceName) return n->text + "%" + *n->interfaceName;
  return text();
}

const std::optional<std::string>& Host::interfaceName() const {
  // A function-local static gives address hosts an empty optional that can be returned by
  // reference.
  static const std::optional<std::string> none;
  if (const auto* n = std::get_if<Name>(&value_)) return n->interfaceName;
  return none;
}

Endpoint Endpoint::hostPort(Host host, std::uint16_t port) {
  return Endpoint(HostPort{std::move(host), port});
}

Endpoint Endpoint::service(std::string name, std::string type, std::string domain,
                           std::optional<std::string> interfaceName) {
  // Only the type and domain are normalised: service("Mixer", "_oca._tcp", "local") stores
  // "_oca._tcp." and "local.".
  return Endpoint(Service{std::move(name), withFinalDot(std::move(type)), withFinalDot(std::move(domain)),
                          std::move(interfaceName)});
}

Endpoint Endpoint::other(std::string description) {
  return Endpoint(Other{std::move(description)});
}

std::string Endpoint::debugDescription() const {
  if (const auto* hp = asHostPort()) {
    const std::string host = hp->host.debugDescription();
    // Brackets keep the port's colon apart from the address's colons: "[fe80::1]:65000".
    if (hp->host.isIPv6()) return "[" + host + "]:" + std::to_string(hp->port);
    return host + ":" + std::to_string(hp->port);
  }
  if (const auto* s = asService()) {
    // No dot between type and domain, because service() gave the type its final dot:
    // "Mixer._oca._tcp.local.".
    std::string text = s->name + "." + s->type + s->domain;
    if (s->interfaceName) text += "%" + *s->interfaceName;
    return text;
  }
  return asOther()->description;
}

}  // namespace tarn
