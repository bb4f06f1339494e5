#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ExecutorRigs.h"
#include "tests/support/FakeDeviceNameProber.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace tarn::test {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using RetryDelays = std::array<std::chrono::steady_clock::duration, 2>;

inline const TXTRecord tarnModel{{"model", "TARN-8"}};

inline BrowseResult service(const std::string& name, const std::string& type, std::optional<TXTRecord> txt = tarnModel,
                            const std::string& domain = "local.") {
  return BrowseResult{Endpoint::service(name, type, domain), std::move(txt)};
}
inline std::string idOf(const BrowseResult& result) {
  return result.endpoint.debugDescription();
}

inline BrowseResultChange added(BrowseResult r) {
  return {BrowseResultChange::Kind::added, std::move(r), {}};
}
inline BrowseResultChange removed(BrowseResult r) {
  return {BrowseResultChange::Kind::removed, std::move(r), {}};
}
inline BrowseResultChange identical(BrowseResult r) {
  return {BrowseResultChange::Kind::identical, std::move(r), {}};
}
inline BrowseResultChange changed(BrowseResult from, BrowseResult to) {
  return {BrowseResultChange::Kind::changed, std::move(to), std::move(from)};
}

// The two ways a registry test runs its main actor and its probe tasks (see ExecutorRigs.h):
// two io_contexts run by the test's thread in turns, where a hop between them is queued as
// in the program, or a GLib main context with probe tasks on a thread pool, as the program
// runs them.
enum class Rig { ioContexts, glibLoopAndPool };

inline const char* rigLabel(Rig rig) {
  return rig == Rig::ioContexts ? "IoContexts" : "GLibLoopAndPool";
}
inline std::string rigName(const ::testing::TestParamInfo<Rig>& info) {
  return rigLabel(info.param);
}
inline void PrintTo(Rig rig, std::ostream* out) {
  *out << rigLabel(rig);
}

// A registry on one of the rigs, with fake browsers and a fake prober.
class RegistryHarness : public ::testing::Test {
 protected:
  explicit RegistryHarness(Rig rig) {
    if (rig == Rig::ioContexts) {
      ioRig_.emplace();
    } else {
      glibRig_.emplace();
    }
  }

 private:
  // First, so that they outlive everything that runs on them.
  std::optional<IoContexts> ioRig_;
  std::optional<GLibLoopAndPool> glibRig_;

 protected:
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober = std::make_shared<FakeDeviceNameProber>();
  CapturedLog log;
  std::shared_ptr<MDNSServiceDiscovery> registry;

  void SetUp() override { registry = makeRegistry(); }

  Executor mainExecutor() { return ioRig_ ? ioRig_->mainExecutor() : glibRig_->mainExecutor(); }
  Executor backgroundExecutor() { return ioRig_ ? ioRig_->backgroundExecutor() : glibRig_->backgroundExecutor(); }
  IoContexts& ioRig() { return *ioRig_; }

  std::shared_ptr<MDNSServiceDiscovery> makeRegistry(RetryDelays delays = {0ms, 0ms},
                                                     std::optional<Executor> background = std::nullopt) {
    return MDNSServiceDiscovery::create({
        .mainExecutor = mainExecutor(),
        .backgroundExecutor = background.value_or(backgroundExecutor()),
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

  // Runs the main actor (and on the io_contexts, the probe tasks too) until `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    return ioRig_ ? ioRig_->runUntil(done) : glibRig_->runUntil(done);
  }
  // Runs what is ready now on the main actor, and what that makes ready, without waiting
  // for timers. On the io_contexts that includes the probe tasks; on the GLib rig they run
  // on the pool meanwhile, so what a test needs of them it waits for with runUntil.
  void settle() {
    if (ioRig_) {
      for (int round = 0; round < 1000 && pollBoth() > 0; ++round) {
      }
    } else {
      for (int round = 0; round < 1000 && g_main_context_iteration(glibRig_->context, FALSE); ++round) {
      }
    }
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
  std::optional<std::string> addressOf(const std::string& id) const { return entryOf(registry->deviceAddresses(), id); }
  std::optional<std::int64_t> generationOf(const std::string& id) const {
    return entryOf(RegistryAccess::deviceProbeGenerations(*registry), id);
  }
  static std::vector<std::string> idsOf(const DeviceTable& table) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : table) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  std::size_t pollBoth() {
    auto& rig = *ioRig_;
    rig.main.restart();
    rig.background.restart();
    return rig.main.poll() + rig.background.poll();
  }
};

// A registry test on the io_contexts alone, where `io` is the main actor.
class RegistryTest : public RegistryHarness {
 protected:
  RegistryTest() : RegistryHarness(Rig::ioContexts) {}
  asio::io_context& io = ioRig().main;
};

// A registry test that runs once on each rig; instantiate it with REGISTRY_TEST_ON_BOTH_RIGS.
class RegistryTestOnBothRigs : public RegistryHarness, public ::testing::WithParamInterface<Rig> {
 protected:
  RegistryTestOnBothRigs() : RegistryHarness(GetParam()) {}
};

#define REGISTRY_TEST_ON_BOTH_RIGS(suite) \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(Rig::ioContexts, Rig::glibLoopAndPool), rigName)

}  // namespace tarn::test
