// A probe task's cancellation, requested at the awkward moments: while the task reads the
// prober, before it has started, as an attempt fails and as an attempt succeeds. Each case
// runs with the main actor on an io_context and on a GLib main context (probe tasks then
// run on a thread pool, as in the program).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ExecutorRigs.h"
#include "tests/support/FakeDeviceNameProber.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// A browsed tcp device used by the tests that start probes directly through RegistryAccess.
const DiscoveredService amp = DiscoveredService::fromBrowseResult(
    BrowseResult{Endpoint::service("Amp", "_oca._tcp.", "local."), TXTRecord{{"model", "TARN-8"}}});
const std::string manualId = "manual:10.0.0.5:65000:tcp";

template <class Rig>
class ProbeCancellationTest : public ::testing::Test {
 protected:
  Rig rig;
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober = std::make_shared<FakeDeviceNameProber>();
  CapturedLog log;
  // When set, runs each time a probe task asks makeProber for its prober; tests use it to act at
  // exactly that moment.
  std::function<void()> onFirstProberRead;
  std::shared_ptr<MDNSServiceDiscovery> registry = MDNSServiceDiscovery::create({
      .mainExecutor = rig.mainExecutor(),
      .backgroundExecutor = rig.backgroundExecutor(),
      .makeBrowser = browsers.factory(),
      .makeProber =
          [this] {
            if (onFirstProberRead) onFirstProberRead();
            return prober;
          },
      .probeRetryDelays = {1h, 1h},  // a wait that only cancellation ends
  });

  // Cancels every task and releases any held attempt, then drops the registry and runs the rig
  // until it is gone; the check fails if a task still holds a reference.
  void TearDown() override {
    for (auto& [id, task] : RegistryAccess::proberTasks(*registry)) task.cancel();
    prober->releaseAll(ProbeOutcome::cancelled());
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_TRUE(rig.runUntil([&] { return weak.expired(); })) << "a probe task outlived its registry's owner";
  }

  void addManualEntry() { registry->addManualEntry("Desk", "10.0.0.5", 65000, TransportProtocol::tcp); }
  bool runUntilFinished(const Task& task) {
    return rig.runUntil([&] { return task.finished(); });
  }
  bool logHas(const std::string& text) const {
    for (const auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Each typed test runs once for every rig in Rigs.
TYPED_TEST_SUITE(ProbeCancellationTest, Rigs, RigNames);

// The entry is removed at the very moment its task reads the prober, so the task ends without
// calling the prober, logging an attempt or leaving a status.
TYPED_TEST(ProbeCancellationTest, ARemovalWhileTheTaskReadsTheProberEndsItUnprobed) {
  this->onFirstProberRead = [this] { this->registry->removeManualEntry(manualId); };
  this->addManualEntry();
  const Task task = RegistryAccess::proberTasks(*this->registry).at(manualId);

  ASSERT_TRUE(this->runUntilFinished(task));
  EXPECT_EQ(this->prober->callCount(manualId), 0);
  EXPECT_FALSE(this->logHas("Probe attempt"));
  EXPECT_FALSE(this->registry->deviceProbeStatuses().contains(manualId));
}

// Two starts before the loop runs: the second cancels the first, and between them only one attempt
// reaches the prober.
TYPED_TEST(ProbeCancellationTest, TwoStartsInOneTurnMakeOneAttempt) {
  RegistryAccess::startProbe(*this->registry, amp);
  const Task first = RegistryAccess::proberTasks(*this->registry).at(amp.id);
  RegistryAccess::startProbe(*this->registry, amp);

  ASSERT_TRUE(this->rig.runUntil([&] { return first.finished() && this->prober->heldCount(amp.id) == 1; }));
  EXPECT_EQ(this->prober->callCount(amp.id), 1);
}

// The failing attempt queues a restart on the main actor. The restart cancels the task before a
// retry begins, so no retry line appears and no status is left.
TYPED_TEST(ProbeCancellationTest, ARestartAsAnAttemptFailsLeavesNoRetry) {
  this->prober->script(amp.id, {ProbeOutcome::fail("timeout").then([this] {
                         this->rig.onMainFromTask([this] { this->registry->restartDiscovery(); });
                       })});
  RegistryAccess::startProbe(*this->registry, amp);
  const Task task = RegistryAccess::proberTasks(*this->registry).at(amp.id);

  ASSERT_TRUE(this->runUntilFinished(task));
  EXPECT_FALSE(this->logHas("Retrying probe"));
  EXPECT_EQ(this->prober->callCount(amp.id), 1);
  EXPECT_FALSE(this->registry->deviceProbeStatuses().contains(amp.id));
}

// The first attempt succeeds with Old, and at that moment the entry is removed and added again.
// The old result must be dropped, while the new task, held on its attempt, stores New once it is
// released.
TYPED_TEST(ProbeCancellationTest, AnEntryRemovedAndAddedAgainAsAnAttemptSucceedsGetsOnlyItsNewResult) {
  this->prober->script(manualId, {ProbeOutcome::succeed("Old", "old").then([this] {
                                    this->rig.onMainFromTask([this] {
                                      this->registry->removeManualEntry(manualId);
                                      this->addManualEntry();
                                    });
                                  }),
                                  ProbeOutcome::hold()});
  this->addManualEntry();
  const Task old = RegistryAccess::proberTasks(*this->registry).at(manualId);

  ASSERT_TRUE(this->runUntilFinished(old));
  ASSERT_TRUE(RegistryAccess::proberTasks(*this->registry).contains(manualId)) << "the new task keeps its entry";
  EXPECT_FALSE(this->registry->deviceNames().contains(manualId));
  EXPECT_EQ(this->registry->deviceProbeStatuses().at(manualId), DeviceProbeStatus::pending());

  ASSERT_TRUE(this->rig.runUntil([&] { return this->prober->heldCount(manualId) == 1; }));
  this->prober->release(manualId, ProbeOutcome::succeed("New", "10.0.0.5:65000 (tcp)"));
  ASSERT_TRUE(this->rig.runUntil([&] { return this->registry->deviceNames().contains(manualId); }));
  EXPECT_EQ(this->registry->deviceNames().at(manualId), "New");
  EXPECT_FALSE(this->logHas("Old"));
}

}  // namespace
}  // namespace tarn::test
