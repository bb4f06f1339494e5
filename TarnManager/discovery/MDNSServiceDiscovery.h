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
#include "TarnManager/discovery/DeviceTable.h"
#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/discovery/TransportProtocol.h"
#include "platform/network/ServiceBrowser.h"
#include "platform/runtime/Asio.h"
#include "platform/runtime/ObservableObject.h"
#include "platform/runtime/Task.h"

namespace tarn {

// Attempts per probe; also the number printed after the slash in the attempt lines.
inline constexpr int maxProbeAttempts = 3;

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

namespace test {
struct RegistryAccess;  // the tests' way to the registry's internals
}  // namespace test

// The device registry: devices found by the two DNS-SD browsers, devices added by hand,
// and per device id the probed name, the address label and the probe state. Lives on
// the main actor. The browsers' callbacks hold it weakly, so a running browser never keeps
// it alive. A probe task holds it weakly until it starts, then strongly for its run: a
// probe under way keeps the registry until it ends, and its last reference is let go on
// the main actor. Its state is read on the main actor, and every change of it is
// announced through objectWillChange first.
class MDNSServiceDiscovery : public ObservableObject, public std::enable_shared_from_this<MDNSServiceDiscovery> {
 public:
  using NameTable = std::unordered_map<std::string, std::string>;
  using StatusTable = std::unordered_map<std::string, DeviceProbeStatus>;

  static std::shared_ptr<MDNSServiceDiscovery> create(DiscoveryEnvironment environment);
  ~MDNSServiceDiscovery();

  // Devices by id: the two browsers' and the manual ones.
  const DeviceTable& tcpDevices() const { return *tcpDevices_; }
  const DeviceTable& udpDevices() const { return *udpDevices_; }
  const DeviceTable& manualEntries() const { return *manualEntries_; }
  // Per device id: the probed name, the address label and the probe state.
  const NameTable& deviceNames() const { return *deviceNames_; }
  const NameTable& deviceAddresses() const { return *deviceAddresses_; }
  const StatusTable& deviceProbeStatuses() const { return *deviceProbeStatuses_; }
  bool isDiscovering() const { return *isDiscovering_; }

  // The three device tables merged and sorted by record name (case-insensitively, under
  // the current locale; stable, so equal names list TCP, then UDP, then manual records).
  // A UDP record is left out when a TCP record has its name, a manual record when any
  // browsed record has its name. Computed afresh on every read.
  std::vector<DiscoveredService> allDevices() const;

  // Discovery lifecycle and manual entries.
  void startDiscovery();
  void stopDiscovery();
  void restartDiscovery();
  void addManualEntry(std::string name, std::string host, int port, TransportProtocol proto);
  void removeManualEntry(const std::string& id);

  // For the program's end: cancels every probe task, those still winding down after an
  // earlier cancellation included, and returns once all have ended. Outcomes that arrive
  // meanwhile are dropped, and no probe starts afterwards.
  Awaitable<void> endProbing();

 private:
  friend struct test::RegistryAccess;

  // Which device table receives a browser's results, and which field holds the browser.
  using DeviceTableField = Published<DeviceTable> MDNSServiceDiscovery::*;
  using BrowserField = std::shared_ptr<ServiceBrowser> MDNSServiceDiscovery::*;

  explicit MDNSServiceDiscovery(DiscoveryEnvironment environment);

  const DiscoveryEnvironment& environment() const { return environment_; }
  // The one name prober, made on first read.
  std::shared_ptr<DeviceNameProber> prober();

  // DNS-SD browsing.
  void startBrowser(const std::string& serviceType, DeviceTableField table, BrowserField browserField);
  // Applies one batch whole, without suspending; `total` is the browser's result count after it.
  void handleBrowseResults(const std::vector<BrowseResultChange>& changes, std::size_t total,
                           const std::string& serviceType, DeviceTableField table);
  void handleBrowserState(const BrowserState& state, const std::string& serviceType);
  void acceptBrowseResult(const BrowseResult& result, bool isUpdate, const std::string& serviceType,
                          DeviceTableField table);
  void removeBrowseResult(const BrowseResult& result, const std::string& serviceType, DeviceTableField table);
  // Cancels the id's probe and drops every per-device entry of the id.
  void forgetDevice(const std::string& id);

  // Cancels the id's running probe, bumps its generation, marks it pending and starts a new
  // probe task. Does nothing once probing has ended.
  void startProbe(const DiscoveredService& record);
  // On the main actor: whether a probe of `generation` may store its outcome; if so, its
  // task entry is removed.
  bool claimProbeResult(const std::string& id, std::int64_t generation);
  // Keeps a cancelled probe task until it has ended, so that endProbing can wait for it.
  void retireProbe(Task task);
  // The body of a probe task: up to maxProbeAttempts attempts with the environment's retry delays
  // between them; stores the outcome on the main actor only while `generation` is still the id's
  // current one. Never fails. `cancellation` is its own task's.
  static Awaitable<void> runDeviceProbe(std::weak_ptr<MDNSServiceDiscovery> registry, DiscoveredService record,
                                        std::string id, std::int64_t generation, TaskCancellation cancellation);
  static Awaitable<void> attemptProbes(MDNSServiceDiscovery& self, const DiscoveredService& record,
                                       const std::string& id, std::int64_t generation,
                                       const TaskCancellation& cancellation);

  Published<DeviceTable> tcpDevices_{*this};
  Published<DeviceTable> udpDevices_{*this};
  Published<DeviceTable> manualEntries_{*this};
  Published<NameTable> deviceNames_{*this};
  Published<NameTable> deviceAddresses_{*this};
  Published<StatusTable> deviceProbeStatuses_{*this};
  Published<bool> isDiscovering_{*this, false};

  std::shared_ptr<ServiceBrowser> tcpBrowser_;
  std::shared_ptr<ServiceBrowser> udpBrowser_;
  std::unordered_map<std::string, Task> proberTasks_;
  std::unordered_map<std::string, std::int64_t> deviceProbeGenerations_;

  DiscoveryEnvironment environment_;
  std::shared_ptr<DeviceNameProber> prober_;
  std::vector<Task> retiredProbes_;  // cancelled, maybe not yet ended
  bool probingEnded_ = false;
};

}  // namespace tarn
