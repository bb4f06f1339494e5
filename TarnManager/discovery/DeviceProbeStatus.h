#pragma once

#include <optional>
#include <string>

namespace tarn {

// The state of a device's name probe. A device with no entry in the registry's status
// table has no state at all, which is not the same as pending.
class DeviceProbeStatus {
 public:
  enum class Kind { pending, success, failure };

  static DeviceProbeStatus pending() { return DeviceProbeStatus(Kind::pending, {}); }
  static DeviceProbeStatus success() { return DeviceProbeStatus(Kind::success, {}); }
  static DeviceProbeStatus failure(std::string description) {
    return DeviceProbeStatus(Kind::failure, std::move(description));
  }

  Kind kind() const { return kind_; }
  // The last error's description of a failure; empty otherwise.
  const std::string& failureDescription() const { return description_; }

  friend bool operator==(const DeviceProbeStatus&, const DeviceProbeStatus&) = default;

 private:
  DeviceProbeStatus(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace tarn
