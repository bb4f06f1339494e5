#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace tarn {

// The host part of a host-and-port endpoint: a name (optionally bound to an interface),
// or an IPv4 or IPv6 address (an IPv6 address may carry a scope).
class Host {
 public:
  static Host name(std::string name, std::optional<std::string> interfaceName = std::nullopt);
  static Host address(const boost::asio::ip::address& address);
  // An address literal becomes an address host, anything else a name.
  static Host parse(const std::string& text);

  bool isName() const { return std::holds_alternative<Name>(value_); }
  bool isIPv4() const { return std::holds_alternative<boost::asio::ip::address_v4>(value_); }
  bool isIPv6() const { return std::holds_alternative<boost::asio::ip::address_v6>(value_); }

  // The name, or the address's textual form (an IPv6 scope included after "%").
  std::string text() const;
  // text(), plus "%" and the interface for a name bound to one.
  std::string debugDescription() const;
  const std::optional<std::string>& interfaceName() const;

  friend bool operator==(const Host&, const Host&) = default;

 private:
  struct Name {
    std::string text;
    std::optional<std::string> interfaceName;
    friend bool operator==(const Name&, const Name&) = default;
  };
  using Value = std::variant<Name, boost::asio::ip::address_v4, boost::asio::ip::address_v6>;
  explicit Host(Value v) : value_(std::move(v)) {}
  Value value_;
};

// Where a device is reached: a host and port, a DNS-SD service instance, or something else.
class Endpoint {
 public:
  struct HostPort {
    Host host;
    std::uint16_t port;
    friend bool operator==(const HostPort&, const HostPort&) = default;
  };
  struct Service {
    std::string name;
    std::string type;    // e.g. "_oca._tcp."
    std::string domain;  // e.g. "local."
    std::optional<std::string> interfaceName;
    friend bool operator==(const Service&, const Service&) = default;
  };
  struct Other {
    std::string description;
    friend bool operator==(const Other&, const Other&) = default;
  };

  static Endpoint hostPort(Host host, std::uint16_t port);
  static Endpoint service(std::string name, std::string type, std::string domain,
                          std::optional<std::string> interfaceName = std::nullopt);
  static Endpoint other(std::string description);

  const HostPort* asHostPort() const { return std::get_if<HostPort>(&value_); }
  const Service* asService() const { return std::get_if<Service>(&value_); }
  const Other* asOther() const { return std::get_if<Other>(&value_); }

  // The endpoint's stable text: the same for every sighting of one service instance on
  // one transport, different between instances and between a device's TCP and UDP
  // sightings. Host and port: "host:port" ("[v6%scope]:port" for IPv6); service:
  // name "." type domain, with "%" and the interface when bound to one; other: its text.
  std::string debugDescription() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  using Value = std::variant<HostPort, Service, Other>;
  explicit Endpoint(Value v) : value_(std::move(v)) {}
  Value value_;
};

// DNS-SD service types and domains are fully qualified names ("_oca._tcp.", "local."),
// which users and Avahi may also write without the final dot. These two are the one rule
// for both ways of writing a name.
//
// `name` with a final dot, added unless it has one; the empty name stays empty.
std::string withFinalDot(std::string name);
// `name` without its final dot, if it has one.
std::string_view withoutFinalDot(std::string_view name);

// A DNS-SD TXT record as key and value texts.
using TXTRecord = std::map<std::string, std::string>;

// One result of a DNS-SD browser: the service instance's endpoint and, when the browser
// has it, its TXT record.
struct BrowseResult {
  Endpoint endpoint;
  std::optional<TXTRecord> txtRecord;
  friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};

}  // namespace tarn
