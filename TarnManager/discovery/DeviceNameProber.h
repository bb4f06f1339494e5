#pragma once

#include <string>

#include "TarnManager/discovery/DiscoveredService.h"
#include "platform/runtime/Asio.h"

namespace tarn {

// What one successful probe attempt reads of a device.
struct DeviceProbeResult {
  std::string name;
  std::string addressLabel;
};

// Performs one probe attempt of a device; throws on failure, and with the cancellation
// error when its task is cancelled.
class DeviceNameProber {
 public:
  virtual ~DeviceNameProber() = default;
  virtual Awaitable<DeviceProbeResult> probe(DiscoveredService record) = 0;
};

}  // namespace tarn
