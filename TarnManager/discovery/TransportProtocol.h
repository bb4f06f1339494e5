#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tarn {

// The transport the user picks for a manual entry.
enum class TransportProtocol { tcp, udp };

inline constexpr std::array<TransportProtocol, 2> allTransportProtocols{TransportProtocol::tcp, TransportProtocol::udp};

constexpr std::string_view rawValue(TransportProtocol p) {
  return p == TransportProtocol::tcp ? "tcp" : "udp";
}

// Exactly "tcp" or "udp"; any other text (capitals included) gives nothing.
constexpr std::optional<TransportProtocol> transportProtocolFromRaw(std::string_view raw) {
  if (raw == "tcp") return TransportProtocol::tcp;
  if (raw == "udp") return TransportProtocol::udp;
  return std::nullopt;
}

}  // namespace tarn
