#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TarnManager/discovery/DeviceNameProber.h"
#include "TarnManager/discovery/DeviceProbeStatus.h"
#include "TarnManager/discovery/DiscoveredService.h"
#include "platform/network/ServiceBrowser.h"
#include "platform/runtime/Asio.h"
#include "platform/runtime/ObservableObject.h"
#include "platform/runtime/Task.h"

namespace tarn {

using DeviceTable = std::unordered_map<std::string, DiscoveredService>;

// What the registry runs on and talks to; the program and the tests fill it differently.
struct DiscoveryEnvironment {
  Executor mainExecutor;        // the main actor: every operation and every write runs here
  Executor backgroundExecutor;  // probe tasks run on strands of it
  ServiceBrowserFactory makeBrowser;
  std::function<std::shared_ptr<DeviceNameProber>()> makeProber;
  // The waits after a failed first and second probe attempt.
  std::array<std::chrono::steady_clock::duration, 2> probeRetryDelays{std::chrono::seconds(5),
                                                                       std::chrono::seconds(10)};
};

// The device registry: devices found by the two DNS-SD browsers, devices added by hand,
// and per device id the probed name, the address label and the probe state. Lives on
// the main actor; long-lived callbacks hold it weakly.
class MDNSServiceDiscovery : public ObservableObject, public std::enable_shared_from_this<MDNSServiceDiscovery> {
 public:
  static std::shared_ptr<MDNSServiceDiscovery> create(DiscoveryEnvironment environment);
  ~MDNSServiceDiscovery();

  Published<DeviceTable> tcpDevices{*this};
  Published<DeviceTable> udpDevices{*this};
  Published<DeviceTable> manualEntries{*this};
  Published<std::unordered_map<std::string, std::string>> deviceNames{*this};
  Published<std::unordered_map<std::string, std::string>> deviceAddresses{*this};
  Published<std::unordered_map<std::string, DeviceProbeStatus>> deviceProbeStatuses{*this};
  Published<bool> isDiscovering{*this, false};

  // The three device tables merged and sorted by record name (case-insensitively, under
  // the current locale; stable, so equal names list TCP, then UDP, then manual records).
  // A UDP record is left out when a TCP record has its name, a manual record when any
  // browsed record has its name. Computed afresh on every read.
  std::vector<DiscoveredService> allDevices() const;

  std::shared_ptr<ServiceBrowser> tcpBrowser;
  std::shared_ptr<ServiceBrowser> udpBrowser;

  // The one name prober, made on first read.
  std::shared_ptr<DeviceNameProber> prober();

  std::unordered_map<std::string, Task> proberTasks;
  std::unordered_map<std::string, std::int64_t> deviceProbeGenerations;

  const DiscoveryEnvironment& environment() const { return environment_; }

 private:
  explicit MDNSServiceDiscovery(DiscoveryEnvironment environment);

  DiscoveryEnvironment environment_;
  std::shared_ptr<DeviceNameProber> prober_;
};

}  // namespace tarn
