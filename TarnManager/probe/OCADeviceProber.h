#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "TarnManager/discovery/DeviceNameProber.h"
#include "TarnManager/probe/Ocp1BonjourTCPConnection.h"
#include "platform/runtime/Task.h"

namespace tarn {

// Performs one probe attempt: connects over OCP.1, reads the device manager's
// DeviceName, works out the address label and starts the disconnect without waiting.
// Each of the two network steps is limited to probeStepTimeout.
class OCADeviceProber : public DeviceNameProber {
 public:
  // The prober's own errors; what() is the case name.
  class ProbeError : public std::exception {
   public:
    enum class Kind { timeout, noValue };
    explicit ProbeError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return kind_ == Kind::timeout ? "timeout" : "noValue"; }
    friend bool operator==(const ProbeError& a, const ProbeError& b) { return a.kind_ == b.kind_; }

   private:
    Kind kind_;
  };

  static constexpr double probeStepTimeout = 5.0;  // seconds
  static aes70::ConnectionOptions probeConnectionOptions();

  // `resolver` resolves DNS-SD services while connecting.
  explicit OCADeviceProber(TCPConnection::ServiceResolver resolver = {});

  Awaitable<DeviceProbeResult> probe(DiscoveredService record) override;
  Awaitable<std::string> fetchDeviceName(std::shared_ptr<Ocp1BonjourTCPConnection> connection);

  template <class T>
  Awaitable<T> withTimeout(double seconds, Awaitable<T> operation) {
    return tarn::withTimeout<T>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
        std::move(operation), [] { return std::make_exception_ptr(ProbeError(ProbeError::Kind::timeout)); });
  }

 private:
  Awaitable<DeviceProbeResult> probeOnActor(DiscoveredService record);
  Awaitable<void> connectStep(std::shared_ptr<Ocp1BonjourTCPConnection> connection, std::string name);
  static void startDisconnect(std::shared_ptr<Ocp1BonjourTCPConnection> connection);

  TCPConnection::ServiceResolver resolver_;
};

}  // namespace tarn
