/*
 * Checks how the registry probes a device for its name. RegistryAccess::startProbe begins a task
 * per id, which makes up to three attempts with the configured waits between them. A result is
 * stored on the main actor only while the task's generation is still current. Cases cover the log
 * lines of success, failure and retry, an earlier name kept after a later failure, silent endings
 * on cancellation, generations restarting once an id leaves the table, tasks on a thread pool, a
 * task's hold on its registry, and endProbing waiting for every task and then starting none.
 * Scripted ProbeOutcome lists decide each attempt.
 */
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

// Browsed records for one tcp and one udp device, built with the same service helper the browse
// tests deliver.
const DiscoveredService amp = DiscoveredService::fromBrowseResult(service("Amp", "_oca._tcp."));
const DiscoveredService rack = DiscoveredService::fromBrowseResult(service("Rack", "_oca._udp."));
// The address a succeeding attempt reports for amp.
const std::string ampAddress = "10.0.0.5:65000 (tcp)";

class ProbingTest : public RegistryTestOnBothRigs {
 protected:
  // Runs the rig until the condition holds; false means it never did.
  bool runUntilStatus(const std::string& id, const DeviceProbeStatus& expected) {
    return runUntil([&] { return status(id) == expected; });
  }
  bool runUntilFinished(const Task& task) {
    return runUntil([&] { return task.finished(); });
  }
};
REGISTRY_TEST_ON_BOTH_RIGS(ProbingTest);

// The start sets status pending and generation 1 at once, before any attempt runs. Success stores
// the name and address, removes the task and leaves the generation at 1. The prober is given the
// record's id and its instance name.
TEST_P(ProbingTest, ASuccessfulFirstAttemptStoresNameAddressAndSuccess) {
  prober->script(amp.id, {ProbeOutcome::succeed("Amp One", ampAddress)});
  RegistryAccess::startProbe(*registry, amp);
  EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
  EXPECT_EQ(generationOf(amp.id), 1);
  ASSERT_TRUE(RegistryAccess::proberTasks(*registry).contains(amp.id));

  ASSERT_TRUE(runUntilStatus(amp.id, DeviceProbeStatus::success()));
  EXPECT_EQ(nameOf(amp.id), "Amp One");
  EXPECT_EQ(addressOf(amp.id), ampAddress);
  EXPECT_FALSE(RegistryAccess::proberTasks(*registry).contains(amp.id));
  EXPECT_EQ(generationOf(amp.id), 1);
  EXPECT_EQ(log.lines(), Lines{"✅ OCA device name: Amp One for Amp"});
  ASSERT_EQ(prober->calls().size(), 1u);
  EXPECT_EQ(prober->calls()[0].id, amp.id);
  EXPECT_EQ(prober->calls()[0].name, "Amp");
}

// Each case scripts one outcome per attempt, and the retry lines read 0.0 seconds. Three failures
// store failure with the third error's text, and an error that is no std::exception is reported as
// unknown error.
TEST_P(ProbingTest, FailedAttemptsAreRetriedUpToThreeTimes) {
  struct Case {
    const char* what;
    std::vector<ProbeOutcome> attempts;
    Lines lines;
    DeviceProbeStatus final;
  };
  const std::string failed1 = "⚠️ Probe attempt 1/3 failed for Amp: ";
  const std::string failed2 = "⚠️ Probe attempt 2/3 failed for Amp: ";
  const std::string retry2 = "🔄 Retrying probe for Amp (attempt 2/3) in 0.0 seconds…";
  const std::string retry3 = "🔄 Retrying probe for Amp (attempt 3/3) in 0.0 seconds…";
  const std::string succeeded = "✅ OCA device name: Amp One for Amp";
  const Case cases[] = {
      {"one failure, then success",
       {ProbeOutcome::fail("timeout"), ProbeOutcome::succeed("Amp One", ampAddress)},
       {failed1 + "timeout", retry2, succeeded},
       DeviceProbeStatus::success()},
      {"two failures, then success",
       {ProbeOutcome::fail("timeout"), ProbeOutcome::fail("noValue"), ProbeOutcome::succeed("Amp One", ampAddress)},
       {failed1 + "timeout", retry2, failed2 + "noValue", retry3, succeeded},
       DeviceProbeStatus::success()},
      {"three failures report the third error; a system error says its message alone",
       {ProbeOutcome::fail("timeout"), ProbeOutcome::failConnectionRefused(), ProbeOutcome::fail("noValue")},
       {failed1 + "timeout", retry2, failed2 + "Connection refused", retry3,
        "⚠️ Probe attempt 3/3 failed for Amp: noValue", "⚠️ Device name probe failed for Amp after 3 attempts"},
       DeviceProbeStatus::failure("noValue")},
      {"an error that is no standard exception",
       {ProbeOutcome::failNonStandard(), ProbeOutcome::failNonStandard(), ProbeOutcome::failNonStandard()},
       {failed1 + "unknown error", retry2, failed2 + "unknown error", retry3,
        "⚠️ Probe attempt 3/3 failed for Amp: unknown error",
        "⚠️ Device name probe failed for Amp after 3 attempts"},
       DeviceProbeStatus::failure("unknown error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRegistry();
    prober->script(amp.id, c.attempts);
    RegistryAccess::startProbe(*registry, amp);
    const Task task = RegistryAccess::proberTasks(*registry).at(amp.id);
    ASSERT_TRUE(runUntilFinished(task));

    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(status(amp.id), c.final);
    // One prober call per scripted outcome: no attempt follows a success or a third failure.
    EXPECT_EQ(prober->callCount(amp.id), static_cast<int>(c.attempts.size()));
    EXPECT_FALSE(RegistryAccess::proberTasks(*registry).contains(amp.id));
    const bool succeeded = c.final == DeviceProbeStatus::success();
    // A name and an address exist only after success; a failed probe stores neither.
    EXPECT_EQ(nameOf(amp.id), succeeded ? std::optional<std::string>("Amp One") : std::nullopt);
    EXPECT_EQ(addressOf(amp.id), succeeded ? std::optional<std::string>(ampAddress) : std::nullopt);
  }
}

// Each wait is the configured delay of its place: the first after the first failure, the
// second after the second. The delay under test is one that only cancellation ends, so
// the case stops at it; the other is no wait at all.
TEST_P(ProbingTest, RetriesWaitTheConfiguredDelaysInTurn) {
  struct Case {
    const char* what;
    RetryDelays delays;
    int failures;
    Lines lines;
  };
  const std::string failed1 = "⚠️ Probe attempt 1/3 failed for Amp: timeout";
  const std::string failed2 = "⚠️ Probe attempt 2/3 failed for Amp: timeout";
  // The retry line gives the delay in seconds with one decimal, so 1h reads 3600.0.
  const Case cases[] = {
      {"the first delay after the first failure",
       {1h, 0s},
       1,
       {failed1, "🔄 Retrying probe for Amp (attempt 2/3) in 3600.0 seconds…"}},
      {"the second delay after the second failure",
       {0s, 1h},
       2,
       {failed1, "🔄 Retrying probe for Amp (attempt 2/3) in 0.0 seconds…", failed2,
        "🔄 Retrying probe for Amp (attempt 3/3) in 3600.0 seconds…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRegistry(c.delays);
    prober->script(amp.id, std::vector(static_cast<std::size_t>(c.failures), ProbeOutcome::fail("timeout")));
    RegistryAccess::startProbe(*registry, amp);
    // The case ends once the last expected line appears, which is at the 1h wait; the task is
    // still pending there.
    ASSERT_TRUE(runUntil([&] { return log.lines().size() == c.lines.size(); }));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(prober->callCount(amp.id), c.failures);
    EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
  }
}

// A second probe fails three times and ends at failure(noValue), yet the name and address stored
// by the first probe remain.
TEST_P(ProbingTest, AFailedProbeKeepsTheNameAndAddressOfAnEarlierSuccess) {
  prober->script(amp.id, {ProbeOutcome::succeed("Amp One", ampAddress), ProbeOutcome::fail("timeout"),
                          ProbeOutcome::fail("timeout"), ProbeOutcome::fail("noValue")});
  RegistryAccess::startProbe(*registry, amp);
  ASSERT_TRUE(runUntilStatus(amp.id, DeviceProbeStatus::success()));

  // Starting again moves the generation to 2 and sets the status back to pending.
  RegistryAccess::startProbe(*registry, amp);
  EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
  EXPECT_EQ(generationOf(amp.id), 2);
  ASSERT_TRUE(runUntilStatus(amp.id, DeviceProbeStatus::failure("noValue")));
  EXPECT_EQ(nameOf(amp.id), "Amp One");
  EXPECT_EQ(addressOf(amp.id), ampAddress);
}

// A cancellation error raised by the prober itself ends the task after one call, with no line, no
// retry and no final status, so the status stays pending.
TEST_P(ProbingTest, TheProbersOwnCancellationErrorEndsTheTaskSilently) {
  prober->script(amp.id, {ProbeOutcome::cancelled()});
  RegistryAccess::startProbe(*registry, amp);
  const Task task = RegistryAccess::proberTasks(*registry).at(amp.id);
  ASSERT_TRUE(runUntilFinished(task));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
  EXPECT_EQ(prober->callCount(amp.id), 1);
}

TEST_P(ProbingTest, ACancelledTaskEndsWithoutAnotherLineOrStore) {
  // Removes Amp through a browse batch, as a browser reports a vanished service.
  const auto removeAmp = [](MDNSServiceDiscovery& r) {
    RegistryAccess::handleBrowseResults(r, {removed(service("Amp", "_oca._tcp."))}, 0, "_oca._tcp.");
  };
  const auto restart = [](MDNSServiceDiscovery& r) { r.restartDiscovery(); };
  struct Case {
    const char* what;
    bool duringWait;  // else during an attempt
    std::function<void(MDNSServiceDiscovery&)> cancel;
    // The status expected once the task ends: none when the id has left the table, pending when a
    // new probe has taken over.
    std::optional<DeviceProbeStatus> statusAfter;
  };
  const Case cases[] = {
      {"restart during a wait", true, restart, std::nullopt},
      {"restart during an attempt", false, restart, std::nullopt},
      {"the device's removal during a wait", true, removeAmp, std::nullopt},
      {"the device's removal during an attempt", false, removeAmp, std::nullopt},
      {"a new probe during a wait", true, [](MDNSServiceDiscovery& r) { RegistryAccess::startProbe(r, amp); },
       DeviceProbeStatus::pending()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRegistry({1h, 1h});  // a wait that only cancellation ends
    if (c.duringWait) prober->script(amp.id, {ProbeOutcome::fail("timeout")});
    RegistryAccess::startProbe(*registry, amp);
    const Task task = RegistryAccess::proberTasks(*registry).at(amp.id);
    if (c.duringWait) {
      ASSERT_TRUE(runUntil([&] { return log.lines().size() == 2; }));  // the failure and the retry line
    } else {
      ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 1; }));
    }

    // The log is snapshotted right after the cancelling call; the task's end must add nothing to
    // it.
    c.cancel(*registry);
    const auto linesOfTheCancellingCall = log.lines();
    ASSERT_TRUE(runUntilFinished(task));

    EXPECT_EQ(log.lines(), linesOfTheCancellingCall);
    EXPECT_EQ(status(amp.id), c.statusAfter);
    EXPECT_FALSE(nameOf(amp.id));
    EXPECT_FALSE(addressOf(amp.id));
  }
}

TEST_P(ProbingTest, AResultOfANoLongerCurrentGenerationIsDropped) {
  // The first attempt finishes successfully and passes its last cancellation check; the
  // registry moves on before its result reaches the main actor: only the generation check
  // keeps that result out.
  struct Case {
    const char* what;
    std::function<void(MDNSServiceDiscovery&)> meanwhile;
    std::optional<std::int64_t> generationAfter;
  };
  const Case cases[] = {
      {"superseded by a new probe", [](MDNSServiceDiscovery& r) { RegistryAccess::startProbe(r, amp); }, 2},
      {"the device removed",
       [](MDNSServiceDiscovery& r) {
         RegistryAccess::handleBrowseResults(r, {removed(service("Amp", "_oca._tcp."))}, 0, "_oca._tcp.");
       },
       std::nullopt},
      {"discovery restarted", [](MDNSServiceDiscovery& r) { r.restartDiscovery(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRegistry();
    // A raw pointer for the posted action, which runs while the fixture still holds the registry.
    auto* r = registry.get();
    // Queued on the main actor ahead of the task's hop to store its result.
    prober->script(amp.id, {ProbeOutcome::succeed("Stale", "stale").then([&, main = mainExecutor()] {
                     // c and r are captured by reference; the action runs within this iteration,
                     // since the loop waits for the task to finish.
                     asio::post(main, [&] { c.meanwhile(*r); });
                   })});
    RegistryAccess::startProbe(*registry, amp);
    const Task first = RegistryAccess::proberTasks(*registry).at(amp.id);
    ASSERT_TRUE(runUntilFinished(first));

    EXPECT_FALSE(nameOf(amp.id));
    EXPECT_FALSE(addressOf(amp.id));
    // A new probe leaves generation 2; removal or restart leaves none.
    EXPECT_EQ(generationOf(amp.id), c.generationAfter);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("✅ OCA device name"), std::string::npos) << line;
    if (c.generationAfter) {
      // The superseding task still owns its entry and still stores its own result.
      ASSERT_TRUE(RegistryAccess::proberTasks(*registry).contains(amp.id));
      EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
      ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 1; }));
      prober->release(amp.id, ProbeOutcome::succeed("Fresh", ampAddress));
      ASSERT_TRUE(runUntilStatus(amp.id, DeviceProbeStatus::success()));
      EXPECT_EQ(nameOf(amp.id), "Fresh");
      EXPECT_FALSE(RegistryAccess::proberTasks(*registry).contains(amp.id));
    } else {
      EXPECT_FALSE(status(amp.id));
      EXPECT_FALSE(RegistryAccess::proberTasks(*registry).contains(amp.id));
    }
  }
}

// Each start moves the id's generation up and cancels the previous task. Once the id is removed
// from the table its generation is gone, and the next start counts from 1.
TEST_P(ProbingTest, GenerationsCountProbesSinceTheIdLastEnteredTheTable) {
  RegistryAccess::startProbe(*registry, amp);
  const Task first = RegistryAccess::proberTasks(*registry).at(amp.id);
  EXPECT_EQ(generationOf(amp.id), 1);
  RegistryAccess::startProbe(*registry, amp);
  EXPECT_EQ(generationOf(amp.id), 2);
  EXPECT_TRUE(first.cancelRequested());
  EXPECT_FALSE(RegistryAccess::proberTasks(*registry).at(amp.id).cancelRequested());

  RegistryAccess::handleBrowseResults(*registry, {removed(service("Amp", "_oca._tcp."))}, 0, "_oca._tcp.");
  EXPECT_FALSE(generationOf(amp.id));
  RegistryAccess::startProbe(*registry, amp);
  EXPECT_EQ(generationOf(amp.id), 1);
}

// With a four-thread pool as the background executor, rack runs out its three attempts while amp
// stays held, and each ends with its own status.
TEST_P(ProbingTest, TwoDevicesProbeIndependentlyOnBackgroundThreads) {
  asio::thread_pool pool(4);
  discardRegistry();
  // Zero waits, so rack's retries follow one another at once.
  registry = makeRegistry({0ms, 0ms}, pool.get_executor());
  prober->script(amp.id, {ProbeOutcome::hold()});
  prober->script(rack.id,
                 {ProbeOutcome::fail("timeout"), ProbeOutcome::fail("timeout"), ProbeOutcome::fail("noValue")});
  RegistryAccess::startProbe(*registry, amp);
  RegistryAccess::startProbe(*registry, rack);

  ASSERT_TRUE(runUntilStatus(rack.id, DeviceProbeStatus::failure("noValue")));
  EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 1; }));
  prober->release(amp.id, ProbeOutcome::succeed("Amp One", ampAddress));
  ASSERT_TRUE(runUntilStatus(amp.id, DeviceProbeStatus::success()));

  EXPECT_EQ(nameOf(amp.id), "Amp One");
  EXPECT_FALSE(nameOf(rack.id));
  EXPECT_TRUE(RegistryAccess::proberTasks(*registry).empty());
  discardRegistry();  // before the pool goes
}

// On the io_contexts a probe task starts only when the test runs the background context,
// so the registry can go before it does. (On a pool, the task may take its reference first.)
using ProbingBeforeTheTaskStartsTest = RegistryTest;

// weak expires at once, so the queued task does not yet hold the registry; settling afterwards
// calls no prober.
TEST_F(ProbingBeforeTheTaskStartsTest, ARegistryGoneBeforeItsTaskStartsIsNotProbed) {
  RegistryAccess::startProbe(*registry, amp);
  std::weak_ptr<MDNSServiceDiscovery> weak = registry;
  registry.reset();
  EXPECT_TRUE(weak.expired());
  settle();
  EXPECT_TRUE(prober->calls().empty());
}

// Released by its owner while a probe runs: the task stores its result, then lets go.
TEST_P(ProbingTest, ATaskKeepsItsRegistryAliveUntilItEnds) {
  RegistryAccess::startProbe(*registry, amp);
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 1; }));
  std::weak_ptr<MDNSServiceDiscovery> weak = registry;
  registry.reset();
  // The held task keeps the registry alive after the fixture lets go; once released, it stores and
  // logs its result and then the registry expires.
  EXPECT_FALSE(weak.expired());
  prober->release(amp.id, ProbeOutcome::succeed("Amp One", ampAddress));
  ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
  EXPECT_EQ(log.lines(), Lines{"✅ OCA device name: Amp One for Amp"});
}

// The program's end waits for every probe task, one cancelled earlier that is still winding
// down included; what that one finds is dropped, and no probe starts afterwards.
TEST_P(ProbingTest, EndingProbingWaitsForEveryTaskAndStartsNoneAfterwards) {
  // The first attempt stays open even after its task is cancelled; the second outcome serves the
  // replacing task.
  prober->script(amp.id, {ProbeOutcome::holdThroughCancellation(), ProbeOutcome::hold()});
  RegistryAccess::startProbe(*registry, amp);
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 1; }));
  const Task stubborn = RegistryAccess::proberTasks(*registry).at(amp.id);
  RegistryAccess::startProbe(*registry, amp);  // cancels the first, which holds on regardless
  RegistryAccess::startProbe(*registry, rack);
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(amp.id) == 2 && prober->heldCount(rack.id) == 1; }));
  const Task current = RegistryAccess::proberTasks(*registry).at(amp.id);
  const Task other = RegistryAccess::proberTasks(*registry).at(rack.id);
  log.clear();

  bool ended = false;
  // endProbing runs as a coroutine on the main executor, and ended flips when it completes.
  asio::co_spawn(mainExecutor(), registry->endProbing(), [&](std::exception_ptr) { ended = true; });
  // current and other are cancelled and end, and the task map is already empty, yet endProbing
  // still waits on the stubborn task.
  ASSERT_TRUE(runUntil([&] { return current.finished() && other.finished(); }));
  settle();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(stubborn.finished());
  EXPECT_TRUE(RegistryAccess::proberTasks(*registry).empty());

  // Releasing the stubborn attempt with a success lets it end, but its result is dropped: no name
  // is stored and the status stays pending.
  ASSERT_EQ(prober->release(amp.id, ProbeOutcome::succeed("Amp One", ampAddress)), 1);
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(stubborn.finished());
  EXPECT_EQ(nameOf(amp.id), std::nullopt);
  EXPECT_EQ(status(amp.id), DeviceProbeStatus::pending());

  // After endProbing an added entry is still stored but gets no status and no task, and startProbe
  // starts nothing.
  registry->addManualEntry("Desk", "10.0.0.9", 50000, TransportProtocol::tcp);
  RegistryAccess::startProbe(*registry, rack);
  settle();
  const std::string desk = "manual:10.0.0.9:50000:tcp";
  EXPECT_TRUE(registry->manualEntries().contains(desk));
  EXPECT_EQ(status(desk), std::nullopt);
  EXPECT_TRUE(RegistryAccess::proberTasks(*registry).empty());
  // Two amp attempts and one rack attempt, all made before endProbing.
  EXPECT_EQ(prober->calls().size(), 3u);
  EXPECT_EQ(log.lines(), Lines{});
}

}  // namespace
}  // namespace tarn::test
