#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace tarn {

// A TCP or UDP port a device can be reached at, written in decimal digits only: 1 to
// 65535 (port 0 names no port to connect to); nothing for any other text.
inline std::optional<int> parsePortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace tarn
