#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeDeviceNameProber.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace tarn::test {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using RetryDelays = std::array<std::chrono::steady_clock::duration, 2>;

inline const TXTRecord tarnModel{{"model", "TARN-8"}};

inline BrowseResult service(const std::string& name, const std::string& type,
                            std::optional<TXTRecord> txt = tarnModel, const std::string& domain = "local.") {
  return BrowseResult{Endpoint::service(name, type, domain), std::move(txt)};
}
inline std::string idOf(const BrowseResult& result) { return result.endpoint.debugDescription(); }

inline BrowseResultChange added(BrowseResult r) { return {BrowseResultChange::Kind::added, std::move(r), {}}; }
inline BrowseResultChange removed(BrowseResult r) { return {BrowseResultChange::Kind::removed, std::move(r), {}}; }
inline BrowseResultChange identical(BrowseResult r) { return {BrowseResultChange::Kind::identical, std::move(r), {}}; }
inline BrowseResultChange changed(BrowseResult from, BrowseResult to) {
  return {BrowseResultChange::Kind::changed, std::move(to), std::move(from)};
}

// A registry on an io_context main actor with fake browsers and a fake prober. Probe tasks
// run on a second io_context, run by the same thread in turns, unless a test gives another
// background executor: a hop between the two is then queued as in the program, where one
// context running inside the other's handler would run it inline.
class RegistryTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::io_context background;
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober = std::make_shared<FakeDeviceNameProber>();
  CapturedLog log;
  std::shared_ptr<MDNSServiceDiscovery> registry;

  void SetUp() override { registry = makeRegistry(); }

  std::shared_ptr<MDNSServiceDiscovery> makeRegistry(RetryDelays delays = {0ms, 0ms},
                                                     std::optional<Executor> backgroundExecutor = std::nullopt) {
    return MDNSServiceDiscovery::create({
        .mainExecutor = io.get_executor(),
        .backgroundExecutor = backgroundExecutor.value_or(background.get_executor()),
        .makeBrowser = browsers.factory(),
        .makeProber = [p = prober] { return p; },
        .probeRetryDelays = delays,
    });
  }

  void TearDown() override { discardRegistry(); }

  void discardRegistry() {
    if (!registry) return;
    // Probe tasks keep the registry alive: end them while the main actor still runs.
    for (auto& [id, task] : RegistryAccess::proberTasks(*registry)) task.cancel();
    prober->releaseAll(ProbeOutcome::cancelled());
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); })) << "a probe task outlived its registry's owner";
  }

  // A new registry with a new prober, for the next case of a table.
  void freshRegistry(RetryDelays delays = {0ms, 0ms}) {
    discardRegistry();
    prober = std::make_shared<FakeDeviceNameProber>();
    registry = makeRegistry(delays);
    log.clear();
  }

  // Runs the main actor until `done` holds, in a bounded number of slices. The guard keeps
  // a slice waiting while the work it waits for runs on other threads.
  bool runUntil(const std::function<bool()>& done) {
    auto guard = asio::make_work_guard(io);
    auto backgroundGuard = asio::make_work_guard(background);
    for (int slice = 0; slice < 10000 && !done(); ++slice) {
      if (pollBoth() > 0) continue;
      io.restart();
      io.run_one_for(500us);
    }
    return done();
  }
  // Runs what is ready now, and what that makes ready, without waiting for timers.
  void settle() {
    for (int round = 0; round < 1000 && pollBoth() > 0; ++round) {
    }
  }
  std::size_t pollBoth() {
    io.restart();
    background.restart();
    return io.poll() + background.poll();
  }

  // Starts discovery and forgets its lines.
  void startDiscovery() {
    registry->startDiscovery();
    log.clear();
  }
  FakeServiceBrowser& tcpBrowser() { return *browsers.made.at(browsers.made.size() - 2); }
  FakeServiceBrowser& udpBrowser() { return *browsers.made.at(browsers.made.size() - 1); }

  // Hands a batch to the browser's handler and applies it on the main actor.
  void deliver(FakeServiceBrowser& browser, std::vector<BrowseResultChange> changes, std::size_t total = 0) {
    std::vector<BrowseResult> all(total, service("any", browser.type));
    browser.deliver(std::move(all), std::move(changes));
    settle();
  }

  // The id's entry in one of the registry's per-device tables, if any.
  template <class Map>
  static std::optional<typename Map::mapped_type> entryOf(const Map& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  std::optional<DeviceProbeStatus> status(const std::string& id) const {
    return entryOf(registry->deviceProbeStatuses(), id);
  }
  std::optional<std::string> nameOf(const std::string& id) const { return entryOf(registry->deviceNames(), id); }
  std::optional<std::string> addressOf(const std::string& id) const {
    return entryOf(registry->deviceAddresses(), id);
  }
  std::optional<std::int64_t> generationOf(const std::string& id) const {
    return entryOf(RegistryAccess::deviceProbeGenerations(*registry), id);
  }
  static std::vector<std::string> idsOf(const DeviceTable& table) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : table) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

}  // namespace tarn::test
