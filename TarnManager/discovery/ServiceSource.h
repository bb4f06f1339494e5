#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarn {

// Where a device record comes from: a DNS-SD browser, or the user's manual entry.
class ServiceSource {
 public:
  struct Manual {
    std::string host;
    int port;
    friend bool operator==(const Manual&, const Manual&) = default;
  };

  static ServiceSource discovered() { return ServiceSource(std::nullopt); }
  static ServiceSource manual(std::string host, int port) { return ServiceSource(Manual{std::move(host), port}); }

  bool isManual() const { return manual_.has_value(); }
  // The host and port of a manual source; nullptr for a discovered one.
  const Manual* asManual() const { return manual_ ? &*manual_ : nullptr; }

  friend bool operator==(const ServiceSource&, const ServiceSource&) = default;

 private:
  explicit ServiceSource(std::optional<Manual> manual) : manual_(std::move(manual)) {}
  std::optional<Manual> manual_;
};

}  // namespace tarn

template <>
struct std::hash<tarn::ServiceSource> {
  std::size_t operator()(const tarn::ServiceSource& s) const noexcept {
    const auto* m = s.asManual();
    if (m == nullptr) return 0;
    return std::hash<std::string>{}(m->host) * 31 + std::hash<int>{}(m->port) + 1;
  }
};
