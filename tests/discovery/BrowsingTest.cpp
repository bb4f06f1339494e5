/*
 * Checks how the registry applies what its TCP and UDP browsers report, once per rig through the
 * parameterized fixture. Each test starts discovery, hands batches of changes to a fake browser
 * with deliver, then compares the log lines, both device tables, the probe generations, the prober
 * tasks and the probe statuses. RegistryAccess reads state the registry does not expose, and
 * runUntil and settle let work on the main actor finish before anything is checked. Tests that
 * loop over cases call freshRegistry and then startDiscovery for every case, so that nothing from
 * an earlier case is still in the tables or the log.
 */
#include <map>
#include <thread>

#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

// The name and type give the id used by amp and ampRenamedModel. The harness supplies the TXT
// record, and AnAcceptedRecordIsBuiltFromTheResult expects it to equal tarnModel.
const BrowseResult amp = service("Amp", "_oca._tcp.");
// Same name and type as amp, so the same id, but a different TXT record. Its model still starts
// with TARN, so it passes the filter, replaces amp's entry and starts a new probe.
const BrowseResult ampRenamedModel = service("Amp", "_oca._tcp.", TXTRecord{{"model", "TARN-9"}});
// A UDP result, so its entry goes into the UDP table and never the TCP one.
const BrowseResult rack = service("Rack", "_oca._udp.");

class BrowsingTest : public RegistryTestOnBothRigs {};
// Makes every TEST_P below run once on each rig.
REGISTRY_TEST_ON_BOTH_RIGS(BrowsingTest);

TEST_P(BrowsingTest, BatchesAreAppliedChangeByChange) {
  struct Batch {
    bool tcp;
    std::vector<BrowseResultChange> changes;
    // The browser's own count of services. It appears only in the summary line: the UDP case
    // passes 3 with a single addition and expects "3 total services".
    std::size_t total;
  };
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    Lines lines;
    std::vector<std::string> tcpIds, udpIds;
    std::map<std::string, std::int64_t> generations;
  };
  const std::string ampId = idOf(amp), rackId = idOf(rack);
  const std::string tcpSummary1 = "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services";
  const std::string foundAmp = "➕ Found device: Amp (_oca._tcp.)";
  const std::string lostAmp = "➖ Lost device: Amp._oca._tcp.local. (_oca._tcp.)";
  // Generations count the probes started for one entry. An update or a second addition takes amp
  // from 1 to 2. When a removal and an addition come in one batch, the removal drops the old
  // generation and the addition starts again at 1. When an addition is followed by a removal, both
  // lines are logged but nothing is left. Unchanged results log only the batch's summary.
  const Case cases[] = {
      {"an addition is stored and probed",
       {{true, {added(amp)}, 1}},
       {tcpSummary1, foundAmp},
       {ampId},
       {},
       {{ampId, 1}}},
      {"UDP results go to the UDP table",
       {{false, {added(rack)}, 3}},
       {"🔍 Browser [_oca._udp.]: 1 changes, 3 total services", "➕ Found device: Rack (_oca._udp.)"},
       {},
       {rackId},
       {{rackId, 1}}},
      {"an update replaces the entry and probes it again",
       {{true, {added(amp)}, 1}, {true, {changed(amp, ampRenamedModel)}, 1}},
       {tcpSummary1, foundAmp, tcpSummary1, "🔄 Updated device: Amp (_oca._tcp.)"},
       {ampId},
       {},
       {{ampId, 2}}},
      {"an addition of a present id replaces the entry and probes it again",
       {{true, {added(amp)}, 1}, {true, {added(ampRenamedModel)}, 1}},
       {tcpSummary1, foundAmp, tcpSummary1, foundAmp},
       {ampId},
       {},
       {{ampId, 2}}},
      {"a removal forgets the device",
       {{true, {added(amp)}, 1}, {true, {removed(amp)}, 0}},
       {tcpSummary1, foundAmp, "🔍 Browser [_oca._tcp.]: 1 changes, 0 total services", lostAmp},
       {},
       {},
       {}},
      {"a removal of an id never added is logged all the same",
       {{false, {removed(rack)}, 0}},
       {"🔍 Browser [_oca._udp.]: 1 changes, 0 total services", "➖ Lost device: Rack._oca._udp.local. (_oca._udp.)"},
       {},
       {},
       {}},
      {"unchanged results only print the summary",
       {{true, {identical(amp), identical(rack)}, 5}},
       {"🔍 Browser [_oca._tcp.]: 2 changes, 5 total services"},
       {},
       {},
       {}},
      {"removal then addition in one batch: the addition decides",
       {{true, {added(amp)}, 1}, {true, {removed(amp), added(amp)}, 1}},
       {tcpSummary1, foundAmp, "🔍 Browser [_oca._tcp.]: 2 changes, 1 total services", lostAmp, foundAmp},
       {ampId},
       {},
       {{ampId, 1}}},
      {"addition then removal in one batch: the removal decides",
       {{true, {added(amp), removed(amp)}, 0}},
       {"🔍 Browser [_oca._tcp.]: 2 changes, 0 total services", foundAmp, lostAmp},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a new registry, an earlier case's entries, generations and log lines would still be
    // there for this case's checks.
    freshRegistry();
    startDiscovery();
    for (const auto& batch : c.batches) deliver(batch.tcp ? tcpBrowser() : udpBrowser(), batch.changes, batch.total);

    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(idsOf(registry->tcpDevices()), c.tcpIds);
    EXPECT_EQ(idsOf(registry->udpDevices()), c.udpIds);
    // Copied into a std::map so that it compares with the case's map in key order, whatever
    // container the registry uses.
    EXPECT_EQ((std::map<std::string, std::int64_t>(RegistryAccess::deviceProbeGenerations(*registry).begin(),
                                                   RegistryAccess::deviceProbeGenerations(*registry).end())),
              c.generations);
    // Matching sizes mean that no task or status is left behind for an id whose generation was
    // dropped.
    EXPECT_EQ(RegistryAccess::proberTasks(*registry).size(), c.generations.size());
    EXPECT_EQ(registry->deviceProbeStatuses().size(), c.generations.size());
    for (const auto& entry : c.generations) {  // each with a live probe
      const std::string& id = entry.first;
      EXPECT_EQ(status(id), DeviceProbeStatus::pending()) << id;
      ASSERT_TRUE(RegistryAccess::proberTasks(*registry).contains(id)) << id;
      EXPECT_FALSE(RegistryAccess::proberTasks(*registry).at(id).cancelRequested()) << id;
    }
  }
}

TEST_P(BrowsingTest, AnAcceptedRecordIsBuiltFromTheResult) {
  startDiscovery();
  const auto before = std::chrono::system_clock::now();
  deliver(tcpBrowser(), {added(amp)}, 1);
  // Every field is copied from the browse result, except discoveredAt, which is stamped on
  // acceptance and so can't be earlier than before.
  const auto& record = registry->tcpDevices().at(idOf(amp));
  EXPECT_EQ(record.name, "Amp");
  EXPECT_EQ(record.type, "_oca._tcp.");
  EXPECT_EQ(record.endpoint, amp.endpoint);
  EXPECT_EQ(record.txtRecord, tarnModel);
  EXPECT_FALSE(record.source.isManual());
  EXPECT_GE(record.discoveredAt, before);
  // The probe starts asynchronously, so this waits until the prober holds exactly one probe for
  // the id before it counts calls.
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(idOf(amp)) == 1; }));
  ASSERT_EQ(prober->calls().size(), 1u);
  EXPECT_EQ(prober->calls()[0].id, idOf(amp));
}

TEST_P(BrowsingTest, TheModelFilterRejectsAllButTarnModels) {
  struct Case {
    const char* what;
    std::optional<TXTRecord> txt;
    std::optional<std::string> rejection;  // nothing: accepted
  };
  // The key lookup is case-sensitive, so "Model" is not found. The prefix test is also
  // case-sensitive and anchored at the start: "tarn-8" and "X-TARN" fail, while "TARN" alone
  // passes. Each rejection text is appended to "🚫 Ignoring device Stage".
  const Case cases[] = {
      {"no TXT record", std::nullopt, ": model key not found in TXT record"},
      {"an empty TXT record", TXTRecord{}, ": model key not found in TXT record"},
      {"the key in another case", TXTRecord{{"Model", "TARN-8"}}, ": model key not found in TXT record"},
      {"a lower-case prefix", TXTRecord{{"model", "tarn-8"}}, ": model 'tarn-8' does not start with TARN"},
      {"an empty model", TXTRecord{{"model", ""}}, ": model '' does not start with TARN"},
      {"a model in the middle", TXTRecord{{"model", "X-TARN"}}, ": model 'X-TARN' does not start with TARN"},
      {"the prefix alone", TXTRecord{{"model", "TARN"}}, std::nullopt},
      {"a model beginning with the prefix", TXTRecord{{"model", "TARN-16"}, {"other", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRegistry();
    startDiscovery();
    const auto stage = service("Stage", "_oca._tcp.", c.txt);
    deliver(tcpBrowser(), {added(stage)}, 1);

    const std::string summary = "🔍 Browser [_oca._tcp.]: 1 changes, 1 total services";
    // A rejected addition leaves no entry, no status, no generation and no probe call.
    if (c.rejection) {
      EXPECT_EQ(log.lines(), (Lines{summary, "🚫 Ignoring device Stage" + *c.rejection}));
      EXPECT_TRUE(registry->tcpDevices().empty());
      EXPECT_TRUE(registry->deviceProbeStatuses().empty());
      EXPECT_TRUE(RegistryAccess::deviceProbeGenerations(*registry).empty());
      EXPECT_TRUE(prober->calls().empty());
    } else {
      EXPECT_EQ(log.lines(), (Lines{summary, "➕ Found device: Stage (_oca._tcp.)"}));
      EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(stage)});
      EXPECT_EQ(status(idOf(stage)), DeviceProbeStatus::pending());
    }
  }
}

TEST_P(BrowsingTest, ARejectedUpdateKeepsTheEntryAndItsProbeResults) {
  startDiscovery();
  const std::string id = idOf(amp);
  // The scripted outcome lets the first probe succeed on its own, with a known name and address.
  prober->script(id, {ProbeOutcome::succeed("Amp One", "10.0.0.5:65000 (tcp)")});
  deliver(tcpBrowser(), {added(amp)}, 1);
  ASSERT_TRUE(runUntil([&] { return status(id) == DeviceProbeStatus::success(); }));
  const auto discoveredAt = registry->tcpDevices().at(id).discoveredAt;
  log.clear();

  // The replacement's model does not start with TARN, so the update is ignored. The entry keeps
  // its original discoveredAt and TXT record, the stored probe result stays, generation remains 1
  // and no second probe is called.
  deliver(tcpBrowser(), {changed(amp, service("Amp", "_oca._tcp.", TXTRecord{{"model", "OTHER"}}))}, 1);

  EXPECT_EQ(log.lines(), (Lines{"🔍 Browser [_oca._tcp.]: 1 changes, 1 total services",
                                "🚫 Ignoring device Amp: model 'OTHER' does not start with TARN"}));
  EXPECT_EQ(registry->tcpDevices().at(id).discoveredAt, discoveredAt);
  EXPECT_EQ(registry->tcpDevices().at(id).txtRecord, tarnModel);
  EXPECT_EQ(nameOf(id), "Amp One");
  EXPECT_EQ(addressOf(id), "10.0.0.5:65000 (tcp)");
  EXPECT_EQ(status(id), DeviceProbeStatus::success());
  EXPECT_EQ(generationOf(id), 1);
  EXPECT_EQ(prober->callCount(id), 1);
}

TEST_P(BrowsingTest, ATcpSightingPromotesOneUdpEntryOfTheSameName) {
  startDiscovery();
  const auto udpLocal = service("Stage", "_oca._udp.", tarnModel, "local.");
  const auto udpStudio = service("Stage", "_oca._udp.", tarnModel, "studio.");
  const auto tcpStage = service("Stage", "_oca._tcp.");
  // Two UDP entries named Stage in different domains have different ids, so both are stored.
  deliver(udpBrowser(), {added(udpLocal), added(udpStudio)}, 2);
  ASSERT_EQ(registry->udpDevices().size(), 2u);
  log.clear();

  deliver(tcpBrowser(), {added(tcpStage)}, 1);
  EXPECT_EQ(log.lines(), (Lines{"🔍 Browser [_oca._tcp.]: 1 changes, 1 total services",
                                "➕ Found device: Stage (_oca._tcp.)", "🔄 Promoted Stage to TCP — removed UDP entry"}));
  ASSERT_EQ(registry->udpDevices().size(), 1u);
  // Which of the two UDP entries is promoted is not fixed. The test works it out from the one that
  // has left the table.
  const bool localWasPromoted = !registry->udpDevices().contains(idOf(udpLocal));
  const BrowseResult& promoted = localWasPromoted ? udpLocal : udpStudio;
  const BrowseResult& remaining = localWasPromoted ? udpStudio : udpLocal;
  const std::string promotedId = idOf(promoted);
  // Only the table entry goes: the promoted id's probe keeps running under its id.
  EXPECT_EQ(status(promotedId), DeviceProbeStatus::pending());
  EXPECT_EQ(generationOf(promotedId), 1);
  ASSERT_TRUE(RegistryAccess::proberTasks(*registry).contains(promotedId));
  EXPECT_FALSE(RegistryAccess::proberTasks(*registry).at(promotedId).cancelRequested());
  EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(tcpStage)});

  // An update of the TCP sighting promotes again.
  log.clear();
  // An update whose result is unchanged still counts as an update, and it promotes the remaining
  // UDP entry of the same name.
  deliver(tcpBrowser(), {changed(tcpStage, tcpStage)}, 1);
  EXPECT_EQ(log.lines(),
            (Lines{"🔍 Browser [_oca._tcp.]: 1 changes, 1 total services", "🔄 Updated device: Stage (_oca._tcp.)",
                   "🔄 Promoted Stage to TCP — removed UDP entry"}));
  EXPECT_TRUE(registry->udpDevices().empty());
  EXPECT_EQ(status(idOf(remaining)), DeviceProbeStatus::pending());

  // A UDP sighting never removes a TCP entry.
  log.clear();
  const auto udpOther = service("Stage", "_oca._udp.", tarnModel, "other.");
  // A UDP sighting after the TCP one is stored in the UDP table, but allDevices lists only the TCP
  // entry for that name.
  deliver(udpBrowser(), {added(udpOther)}, 1);
  EXPECT_EQ(log.lines(),
            (Lines{"🔍 Browser [_oca._udp.]: 1 changes, 1 total services", "➕ Found device: Stage (_oca._udp.)"}));
  EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(tcpStage)});
  EXPECT_EQ(idsOf(registry->udpDevices()), std::vector<std::string>{idOf(udpOther)});
  ASSERT_EQ(registry->allDevices().size(), 1u);
  EXPECT_EQ(registry->allDevices()[0].id, idOf(tcpStage));

  // The promoted id's probe still stores under its id, until its result is removed.
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(promotedId) == 1; }));
  // release hands the outcome to the held probes for the id and returns how many it released.
  // There must be exactly one.
  ASSERT_EQ(prober->release(promotedId, ProbeOutcome::succeed("Stage UDP", "10.0.0.9:65001 (udp)")), 1);
  ASSERT_TRUE(runUntil([&] { return status(promotedId) == DeviceProbeStatus::success(); }));
  EXPECT_EQ(nameOf(promotedId), "Stage UDP");
  log.clear();
  // Removing the promoted UDP result logs its full id and drops its stored name, address, status
  // and generation.
  deliver(udpBrowser(), {removed(promoted)}, 1);
  EXPECT_EQ(log.lines(), (Lines{"🔍 Browser [_oca._udp.]: 1 changes, 1 total services",
                                "➖ Lost device: " + promotedId + " (_oca._udp.)"}));
  EXPECT_FALSE(nameOf(promotedId));
  EXPECT_FALSE(addressOf(promotedId));
  EXPECT_FALSE(status(promotedId));
  EXPECT_FALSE(generationOf(promotedId));
}

TEST_P(BrowsingTest, ARemovalCancelsTheRunningProbeAndDropsTheDevicesResults) {
  startDiscovery();
  const std::string id = idOf(amp);
  prober->script(id, {ProbeOutcome::succeed("Amp One", "10.0.0.5:65000 (tcp)")});
  deliver(tcpBrowser(), {added(amp)}, 1);
  ASSERT_TRUE(runUntil([&] { return status(id) == DeviceProbeStatus::success(); }));
  // changed with an identical result still starts a new probe. The prober has no script for it, so
  // the probe stays held.
  deliver(tcpBrowser(), {changed(amp, amp)}, 1);  // a second probe, left holding
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(id) == 1; }));
  // A copy of the task handle. It outlives the registry's map entry, so the test can still see the
  // cancel request and wait for the task to finish.
  const Task running = RegistryAccess::proberTasks(*registry).at(id);

  deliver(tcpBrowser(), {removed(amp)}, 0);

  EXPECT_TRUE(running.cancelRequested());
  EXPECT_FALSE(RegistryAccess::proberTasks(*registry).contains(id));
  EXPECT_FALSE(generationOf(id));
  EXPECT_FALSE(nameOf(id));
  EXPECT_FALSE(addressOf(id));
  EXPECT_FALSE(status(id));
  EXPECT_TRUE(runUntil([&] { return running.finished(); }));
}

TEST_P(BrowsingTest, EachBrowserStateLogsOneLineAndChangesNothing) {
  struct Case {
    BrowserState state;
    std::string line;
  };
  // A kind outside the enumeration, such as 99, falls through to the "Unknown state" line.
  const Case cases[] = {
      {{BrowserState::Kind::setup, {}}, "🔍 Browser [_oca._udp.]: Setup"},
      {{BrowserState::Kind::ready, {}}, "✅ Browser [_oca._udp.]: Ready - actively discovering"},
      {{BrowserState::Kind::waiting, "Daemon not running"}, "⏳ Browser [_oca._udp.]: Waiting - Daemon not running"},
      {{BrowserState::Kind::failed, "Bad state"}, "❌ Browser [_oca._udp.]: Failed - Bad state"},
      {{BrowserState::Kind::cancelled, {}}, "🛑 Browser [_oca._udp.]: Cancelled"},
      {{static_cast<BrowserState::Kind>(99), {}}, "⚠️ Browser [_oca._udp.]: Unknown state"},
  };
  startDiscovery();
  // Kept to show that no state report replaces the browser.
  const auto browser = RegistryAccess::udpBrowser(*registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    udpBrowser().report(c.state);
    EXPECT_TRUE(log.lines().empty()) << "the callback itself only hands over to the main actor";
    settle();
    // Only after settle runs the main actor does the state's one line appear. The browser is not
    // cancelled and discovery goes on.
    EXPECT_EQ(log.lines(), Lines{c.line});
    EXPECT_EQ(RegistryAccess::udpBrowser(*registry), browser);
    EXPECT_EQ(udpBrowser().cancelCount, 0);
    EXPECT_TRUE(registry->isDiscovering());
  }
}

TEST_P(BrowsingTest, CallbacksHandOverToTheMainActorAndHoldTheRegistryWeakly) {
  startDiscovery();
  // From the browser's own thread, as the real browser calls back.
  std::thread([&] { tcpBrowser().deliver({amp}, {added(amp)}); }).join();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(registry->tcpDevices().empty());
  settle();
  EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(amp)});

  // Released before the callbacks' work reaches the main actor: nothing happens.
  freshRegistry();
  startDiscovery();
  tcpBrowser().deliver({amp}, {added(amp)});
  udpBrowser().report({BrowserState::Kind::ready, {}});
  // Held weakly so the test can tell whether anything, such as the browsers' callbacks, still owns
  // the registry after the reset.
  std::weak_ptr<MDNSServiceDiscovery> weak = registry;
  registry.reset();
  EXPECT_TRUE(weak.expired()) << "running browsers must not keep the registry alive";
  // This delivery and the ones queued before the reset find no registry, so settle logs nothing
  // and no probe is started.
  tcpBrowser().deliver({amp}, {added(amp)});
  settle();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(prober->calls().empty());
}

TEST_P(BrowsingTest, NamesFromTheNetworkCannotForgeLogLines) {
  startDiscovery();
  // A name from the network that holds a newline followed by text that looks like a whole log
  // line.
  const auto evil = service("evil\n➖ Lost device: Stage Left._oca._tcp.local. (_oca._tcp.)", "_oca._tcp.");
  deliver(tcpBrowser(), {added(evil)}, 1);
  ASSERT_TRUE(runUntil([&] { return prober->calls().size() == 1; }));
  deliver(tcpBrowser(), {removed(evil)});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(log.lines().at(1),
            "➕ Found device: evil\\x0A➖ Lost device: Stage Left._oca._tcp.local. (_oca._tcp.) (_oca._tcp.)");
  // The registry keeps the name as it came.
  EXPECT_EQ(prober->calls().at(0).name, "evil\n➖ Lost device: Stage Left._oca._tcp.local. (_oca._tcp.)");
}

}  // namespace
}  // namespace tarn::test
