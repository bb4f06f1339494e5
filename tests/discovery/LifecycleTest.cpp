/*
 * Checks the discovery registry's lifecycle, with each test instantiated through
 * REGISTRY_TEST_ON_BOTH_RIGS. Starting makes and starts one browser per transport. Stopping
 * detaches and cancels the browsers but keeps the devices and their probe tasks. Restarting
 * empties every discovered table except the manual entries and starts fresh browsers. Manual
 * entries are added, replaced and removed together with their probes. Log lines are compared
 * exactly, so startLines and stopLines fix the order of messages, while RegistryAccess exposes the
 * registry's browsers, tasks and generations for inspection.
 */
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

// In order: one announcement, one line per browser with tcp before udp, and a summary.
const Lines startLines{"🔍 Starting mDNS service discovery...", "🔍 Browser started for _oca._tcp.",
                       "🔍 Browser started for _oca._udp.", "✅ mDNS discovery started for _oca._tcp. and _oca._udp."};
const Lines stopLines{"🛑 Stopping mDNS discovery...", "✅ mDNS discovery stopped"};

// Joins expected-line lists in order; an empty part drops out when a step logs nothing.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A browser with neither a state handler nor a results handler can no longer call back into the
// registry.
bool handlersCleared(const FakeServiceBrowser& browser) {
  return !browser.stateHandler && !browser.resultsHandler;
}

class LifecycleTest : public RegistryTestOnBothRigs {};
REGISTRY_TEST_ON_BOTH_RIGS(LifecycleTest);

// A second start only logs its warning: no third browser is made and the first is not started
// again.
TEST_P(LifecycleTest, StartingCreatesAndStartsBothBrowsersOnce) {
  registry->startDiscovery();
  EXPECT_EQ(log.lines(), startLines);
  ASSERT_EQ(browsers.made.size(), 2u);
  EXPECT_EQ(browsers.made[0]->type, "_oca._tcp.");
  EXPECT_EQ(browsers.made[1]->type, "_oca._udp.");
  EXPECT_EQ(RegistryAccess::tcpBrowser(*registry), browsers.made[0]);
  EXPECT_EQ(RegistryAccess::udpBrowser(*registry), browsers.made[1]);
  for (const auto& browser : browsers.made) {
    EXPECT_EQ(browser->startCount, 1);
    EXPECT_TRUE(browser->stateHandler && browser->resultsHandler) << "handlers are set before the start";
  }
  EXPECT_TRUE(registry->isDiscovering());

  log.clear();
  registry->startDiscovery();
  EXPECT_EQ(log.lines(), Lines{"⚠️ mDNS discovery already running"});
  EXPECT_EQ(browsers.made.size(), 2u);
  EXPECT_EQ(browsers.made[0]->startCount, 1);
}

TEST_P(LifecycleTest, StoppingClearsTheHandlersBeforeCancellingAndKeepsTheDevices) {
  // Stopping before any start logs nothing and leaves discovery off.
  registry->stopDiscovery();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(registry->isDiscovering());

  startDiscovery();
  const auto amp = service("Amp", "_oca._tcp.");
  deliver(tcpBrowser(), {added(amp)}, 1);
  log.clear();

  // Clearing the handlers before cancelling means any state callback a browser makes during cancel
  // finds nothing to call.
  registry->stopDiscovery();
  settle();
  EXPECT_EQ(log.lines(), stopLines) << "no Cancelled line reaches the log";
  for (const auto& browser : browsers.made) {
    EXPECT_EQ(browser->cancelCount, 1);
    EXPECT_TRUE(handlersCleared(*browser));
  }
  EXPECT_FALSE(RegistryAccess::tcpBrowser(*registry));
  EXPECT_FALSE(RegistryAccess::udpBrowser(*registry));
  EXPECT_FALSE(registry->isDiscovering());
  EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(amp)});
  // The device's probe task is neither removed nor cancelled by the stop, and its status stays
  // pending.
  ASSERT_TRUE(RegistryAccess::proberTasks(*registry).contains(idOf(amp)));
  EXPECT_FALSE(RegistryAccess::proberTasks(*registry).at(idOf(amp)).cancelRequested());
  EXPECT_EQ(status(idOf(amp)), DeviceProbeStatus::pending());
}

// Runs once with live browsers and once after a stop. Only the first logs the stop lines inside
// the restart; both then clear the tables and start again.
TEST_P(LifecycleTest, RestartingEmptiesEverythingButTheManualEntriesAndStartsAgain) {
  for (const bool discovering : {true, false}) {
    SCOPED_TRACE(discovering ? "while discovering" : "while not discovering");
    freshRegistry();
    const std::size_t browsersBefore = browsers.made.size();
    startDiscovery();
    const auto amp = service("Amp", "_oca._tcp.");
    const auto rack = service("Rack", "_oca._udp.");
    const std::string manualId = "manual:10.0.0.7:65000:tcp";
    prober->script(idOf(amp), {ProbeOutcome::succeed("Amp One", "10.0.0.5:65000 (tcp)")});
    prober->script(manualId, {ProbeOutcome::succeed("Desk", "10.0.0.7:65000 (tcp)")});
    deliver(tcpBrowser(), {added(amp)}, 1);
    deliver(udpBrowser(), {added(rack)}, 1);  // its probe holds
    // This entry's probe also succeeds, so the restart has to keep a manual entry that already has
    // a name and a status.
    registry->addManualEntry("10.0.0.7", "10.0.0.7", 65000, TransportProtocol::tcp);
    ASSERT_TRUE(runUntil([&] {
      return status(idOf(amp)) == DeviceProbeStatus::success() && status(manualId) == DeviceProbeStatus::success() &&
             prober->heldCount(idOf(rack)) == 1;
    }));
    // A handle to the held rack probe, kept so its cancellation and its end can be checked after
    // the registry drops it.
    const Task rackProbe = RegistryAccess::proberTasks(*registry).at(idOf(rack));
    // Only this round's browsers: browsers.made still holds the ones earlier rounds made.
    const std::vector oldBrowsers(browsers.made.begin() + static_cast<std::ptrdiff_t>(browsersBefore),
                                  browsers.made.end());
    if (!discovering) registry->stopDiscovery();
    const auto callsBefore = prober->calls().size();
    log.clear();

    registry->restartDiscovery();
    // Waiting for the rack probe to end lets its cancellation run through before the state is
    // checked.
    ASSERT_TRUE(runUntil([&] { return rackProbe.finished(); }));

    EXPECT_EQ(log.lines(), concat({{"🔄 Restarting mDNS discovery..."},
                                   discovering ? stopLines : Lines{},
                                   {"🗑️ Cleared all discovered devices"},
                                   startLines}));
    EXPECT_TRUE(registry->tcpDevices().empty());
    EXPECT_TRUE(registry->udpDevices().empty());
    EXPECT_EQ(idsOf(registry->manualEntries()), std::vector<std::string>{manualId});
    EXPECT_TRUE(registry->deviceNames().empty());
    EXPECT_TRUE(registry->deviceAddresses().empty());
    EXPECT_TRUE(registry->deviceProbeStatuses().empty());
    // Generations go as well, so a later probe of the same id counts from 1 again.
    EXPECT_TRUE(RegistryAccess::proberTasks(*registry).empty());
    EXPECT_TRUE(RegistryAccess::deviceProbeGenerations(*registry).empty());
    EXPECT_EQ(prober->calls().size(), callsBefore) << "no probe starts for the manual entry";
    EXPECT_TRUE(rackProbe.cancelRequested());
    EXPECT_TRUE(registry->isDiscovering());
    // Two new browsers on top of this round's first two; the last two made are the live ones, tcp
    // first.
    ASSERT_EQ(browsers.made.size(), browsersBefore + 4);
    EXPECT_EQ(RegistryAccess::tcpBrowser(*registry), browsers.made[browsers.made.size() - 2]);
    EXPECT_EQ(RegistryAccess::udpBrowser(*registry), browsers.made.back());
    for (const auto& old : oldBrowsers) {
      EXPECT_EQ(old->cancelCount, 1);
      EXPECT_TRUE(handlersCleared(*old));
    }
  }
}

// The tcp browser hands a batch over and the restart runs before the loop processes it. The batch
// is still applied afterwards: its lines are logged and the device appears, even though the
// restart had emptied the tables.
TEST_P(LifecycleTest, ABatchHandedOverBeforeARestartIsStillApplied) {
  startDiscovery();
  const auto amp = service("Amp", "_oca._tcp.");
  // The batch goes to the browser directly and the loop is not run, so the batch is still waiting
  // when restartDiscovery runs.
  tcpBrowser().deliver({amp}, {added(amp)});
  registry->restartDiscovery();
  log.clear();
  settle();
  EXPECT_EQ(log.lines(),
            (Lines{"🔍 Browser [_oca._tcp.]: 1 changes, 1 total services", "➕ Found device: Amp (_oca._tcp.)"}));
  EXPECT_EQ(idsOf(registry->tcpDevices()), std::vector<std::string>{idOf(amp)});
}

// Each case adds one entry to a fresh registry. The record and its label are stored at once, with
// no name, status pending and generation 1, and exactly one prober call for that id is made and
// then held.
TEST_P(LifecycleTest, AddingAManualEntryStoresItsRecordAndLabelAndProbesIt) {
  struct Case {
    std::string host;
    int port;
    TransportProtocol proto;
    std::string id, type;
    std::uint16_t endpointPort;
    // The address shown before any probe: host:port (transport), with the int port as given.
    std::string label;
  };
  const Case cases[] = {
      {"192.168.1.20", 65000, TransportProtocol::tcp, "manual:192.168.1.20:65000:tcp", "_oca._tcp.", 65000,
       "192.168.1.20:65000 (tcp)"},
      {"amp.local", 50001, TransportProtocol::udp, "manual:amp.local:50001:udp", "_oca._udp.", 50001,
       "amp.local:50001 (udp)"},
      {"fe80::1", 1, TransportProtocol::tcp, "manual:fe80::1:1:tcp", "_oca._tcp.", 1, "fe80::1:1 (tcp)"},
      // No 16-bit port: the endpoint gets the wildcard port instead of a wrapped number.
      {"desk", 70000, TransportProtocol::udp, "manual:desk:70000:udp", "_oca._udp.", 0, "desk:70000 (udp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    freshRegistry();
    const auto before = std::chrono::system_clock::now();
    registry->addManualEntry(c.host, c.host, c.port, c.proto);
    // Adding an entry writes no log line.
    EXPECT_TRUE(log.lines().empty());

    ASSERT_EQ(idsOf(registry->manualEntries()), std::vector<std::string>{c.id});
    const auto& record = registry->manualEntries().at(c.id);
    EXPECT_EQ(record.name, c.host);
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.endpoint, Endpoint::hostPort(Host::name(c.host), c.endpointPort));
    EXPECT_TRUE(record.txtRecord.empty());
    EXPECT_GE(record.discoveredAt, before);
    EXPECT_EQ(record.source, ServiceSource::manual(c.host, c.port));
    EXPECT_EQ(addressOf(c.id), c.label);
    EXPECT_FALSE(nameOf(c.id));
    EXPECT_EQ(status(c.id), DeviceProbeStatus::pending());
    EXPECT_EQ(generationOf(c.id), 1);
    ASSERT_TRUE(runUntil([&] { return prober->heldCount(c.id) == 1; }));
    ASSERT_EQ(prober->calls().size(), 1u);
    EXPECT_EQ(prober->calls()[0].id, c.id);
  }
}

// Adding the same host, port and transport again replaces the entry under the same id with the new
// name and a fresh time, moves its generation to 2 and sets its status back to pending. A
// different transport adds a second entry.
TEST_P(LifecycleTest, AddingAnEntryAgainReplacesItAndRestartsItsProbe) {
  const std::string tcpId = "manual:10.0.0.5:65000:tcp";
  prober->script(tcpId, {ProbeOutcome::succeed("Amp One", "10.0.0.5:65000 (tcp)")});
  registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  ASSERT_TRUE(runUntil([&] { return status(tcpId) == DeviceProbeStatus::success(); }));
  const auto firstTime = registry->manualEntries().at(tcpId).discoveredAt;
  log.clear();

  registry->addManualEntry("Amp", "10.0.0.5", 65000, TransportProtocol::tcp);
  ASSERT_EQ(registry->manualEntries().size(), 1u);
  EXPECT_EQ(registry->manualEntries().at(tcpId).name, "Amp");
  // GE rather than GT, since the clock may not have moved between the two adds.
  EXPECT_GE(registry->manualEntries().at(tcpId).discoveredAt, firstTime);
  EXPECT_EQ(generationOf(tcpId), 2);
  EXPECT_EQ(status(tcpId), DeviceProbeStatus::pending());
  EXPECT_EQ(nameOf(tcpId), "Amp One") << "the earlier probe's name stays until the new probe succeeds";

  registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::udp);
  EXPECT_EQ(idsOf(registry->manualEntries()), (std::vector<std::string>{tcpId, "manual:10.0.0.5:65000:udp"}));
  EXPECT_TRUE(log.lines().empty());
}

// Removal drops the entry, its task, generation, address and status at once, before the probe has
// ended; the cancelled probe then finishes without storing a name or a status.
TEST_P(LifecycleTest, RemovingAManualEntryWhileItsProbeRunsDropsEverythingOfIt) {
  const std::string id = "manual:10.0.0.5:65000:tcp";
  registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  ASSERT_TRUE(runUntil([&] { return prober->heldCount(id) == 1; }));
  const Task probe = RegistryAccess::proberTasks(*registry).at(id);

  registry->removeManualEntry(id);
  EXPECT_TRUE(registry->manualEntries().empty());
  EXPECT_TRUE(registry->allDevices().empty());
  EXPECT_TRUE(probe.cancelRequested());
  EXPECT_TRUE(RegistryAccess::proberTasks(*registry).empty());
  EXPECT_TRUE(RegistryAccess::deviceProbeGenerations(*registry).empty());
  EXPECT_TRUE(registry->deviceAddresses().empty());
  EXPECT_TRUE(registry->deviceProbeStatuses().empty());
  ASSERT_TRUE(runUntil([&] { return probe.finished(); }));
  EXPECT_TRUE(registry->deviceNames().empty());
  EXPECT_TRUE(registry->deviceProbeStatuses().empty());

  // Removing an id that is not there does nothing and logs nothing.
  registry->removeManualEntry("manual:nowhere:1:tcp");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tarn::test
