/*
 * Checks the registry's merged device list and its change announcements without any browsing: each
 * test writes the published tables directly through RegistryAccess, then reads allDevices, the
 * announcement count or what releasing the registry does. The fixture puts both executors on one
 * io_context that only a test's own poll or run drives, hands the registry a fake browser factory,
 * and gives it a prober factory that returns an empty pointer. The cases expect a TCP record to
 * hide a UDP record of the same name, a browsed record to hide a manual entry of the same name,
 * and a case-insensitive, table-order-keeping sort.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// A browse-style record whose TXT model starts with TARN; two calls with the same name and type
// give the same id.
DiscoveredService browsed(const std::string& name, const std::string& type) {
  return DiscoveredService::fromBrowseResult({Endpoint::service(name, type, "local."), TXTRecord{{"model", "TARN"}}});
}

// The host is both name and address, so ids differ by port, as the two "x" entries on ports 1 and
// 2 show.
DiscoveredService manual(const std::string& host, int port = 65000) {
  return DiscoveredService::manualEntry(host, host, port, TransportProtocol::tcp);
}

// A second TCP record with a given name: the same name under another id.
DiscoveredService browsedWithId(const std::string& name, const std::string& id) {
  // Overriding the id gives the TCP table two keys that share one name.
  auto r = browsed(name, "_oca._tcp.");
  r.id = id;
  return r;
}

class RegistryStateTest : public ::testing::Test {
 protected:
  asio::io_context io;
  test::FakeBrowserFactory browsers;
  std::shared_ptr<MDNSServiceDiscovery> registry = MDNSServiceDiscovery::create({
      .mainExecutor = io.get_executor(),
      .backgroundExecutor = io.get_executor(),
      .makeBrowser = browsers.factory(),
      .makeProber = [] { return std::shared_ptr<DeviceNameProber>(); },
  });

  // Keyed by id, so a record with an existing id replaces the old one; writing through mutate is
  // what makes it announced.
  void put(Published<DeviceTable>& table, const DiscoveredService& r) {
    table.mutate([&](DeviceTable& t) { t.insert_or_assign(r.id, r); });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : registry->allDevices()) out.push_back(r.id);
    return out;
  }
};

TEST_F(RegistryStateTest, AllDevicesMergesFiltersAndSorts) {
  struct Case {
    const char* what;
    std::vector<DiscoveredService> tcp, udp, manuals;
    // An empty list means only the count is checked: no record may be hidden, whatever their
    // order.
    std::vector<std::string> expected;  // ids in order
  };
  const auto tcpStage = browsed("Stage", "_oca._tcp.");
  const auto udpStage = browsed("Stage", "_oca._udp.");
  const auto udpAmp = browsed("Amp", "_oca._udp.");
  const auto manualStage = manual("Stage");
  const auto manualLower = manual("stage");
  const auto manualZed = manual("zed");
  const Case cases[] = {
      {"TCP hides the UDP record of the same name", {tcpStage}, {udpStage}, {}, {tcpStage.id}},
      {"a UDP record without a TCP twin is listed", {tcpStage}, {udpAmp}, {}, {udpAmp.id, tcpStage.id}},
      {"a manual entry named like a browsed device is hidden",
       {},
       {udpStage},
       {manualStage, manualZed},
       {udpStage.id, manualZed.id}},
      {"names differing in case are both listed, TCP first",
       {tcpStage},
       {},
       {manualLower},
       {tcpStage.id, manualLower.id}},
      {"sorting ignores case", {}, {udpAmp}, {manualZed, manualLower}, {udpAmp.id, manualLower.id, manualZed.id}},
      {"two TCP records with one name are both listed", {tcpStage, browsedWithId("Stage", "other-id")}, {}, {}, {}},
      {"two manual entries with one name are both listed", {}, {}, {manual("x", 1), manual("x", 2)}, {}},
  };
  // Every table is emptied first so that no record from an earlier case is carried into this one.
  for (const auto& c : cases) {
    test::RegistryAccess::tcpDevices(*registry).set({});
    test::RegistryAccess::udpDevices(*registry).set({});
    test::RegistryAccess::manualEntries(*registry).set({});
    for (const auto& r : c.tcp) put(test::RegistryAccess::tcpDevices(*registry), r);
    for (const auto& r : c.udp) put(test::RegistryAccess::udpDevices(*registry), r);
    for (const auto& r : c.manuals) put(test::RegistryAccess::manualEntries(*registry), r);
    auto got = ids();
    // Each of these cases puts two records into one table and expects both back, for example two
    // manual "x" entries give two ids.
    if (c.expected.empty()) {
      EXPECT_EQ(got.size(), c.tcp.size() + c.udp.size() + c.manuals.size()) << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

TEST_F(RegistryStateTest, AHiddenManualEntryReappearsWhenTheBrowsedDeviceGoes) {
  const auto tcpStage = browsed("Stage", "_oca._tcp.");
  put(test::RegistryAccess::tcpDevices(*registry), tcpStage);
  put(test::RegistryAccess::manualEntries(*registry), manual("Stage"));
  EXPECT_EQ(ids(), std::vector<std::string>{tcpStage.id});
  EXPECT_EQ(registry->manualEntries().size(), 1u);
  test::RegistryAccess::tcpDevices(*registry).set({});
  // Once the TCP table is empty, the manual entry with the name "Stage" is no longer hidden and is
  // listed again.
  EXPECT_EQ(ids(), std::vector<std::string>{manual("Stage").id});
}

TEST_F(RegistryStateTest, SortKeyIsTheRecordNameNotTheProbedName) {
  const auto b = browsed("B", "_oca._tcp.");
  const auto a = browsed("A", "_oca._tcp.");
  put(test::RegistryAccess::tcpDevices(*registry), b);
  put(test::RegistryAccess::tcpDevices(*registry), a);
  // If sorting used the probed names, "aaa" would put B first; the expected order A, B follows the
  // record names.
  test::RegistryAccess::deviceNames(*registry).set({{a.id, "zzz"}, {b.id, "aaa"}});
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id, b.id}));
}

TEST_F(RegistryStateTest, EqualNamesKeepTableOrderTcpUdpManual) {
  // Case-equal names compare equal, so the stable sort keeps TCP, UDP, manual.
  const auto tcp = browsed("Rack", "_oca._tcp.");
  const auto udp = browsed("RACK", "_oca._udp.");
  const auto man = manual("rack");
  // The tables are filled in reverse order so that the expected order cannot come from the order
  // of insertion.
  put(test::RegistryAccess::manualEntries(*registry), man);
  put(test::RegistryAccess::udpDevices(*registry), udp);
  put(test::RegistryAccess::tcpDevices(*registry), tcp);
  EXPECT_EQ(ids(), (std::vector<std::string>{tcp.id, udp.id, man.id}));
}

// Four writes are expected to give four announcements, including the set of an empty map and the
// erase of an absent key, though neither changes any content.
TEST_F(RegistryStateTest, EveryWriteOfAPublishedFieldIsAnnounced) {
  int announcements = 0;
  registry->objectWillChange.connect([&] { ++announcements; });
  put(test::RegistryAccess::tcpDevices(*registry), browsed("A", "_oca._tcp."));
  test::RegistryAccess::deviceNames(*registry).set({});
  test::RegistryAccess::deviceProbeStatuses(*registry).mutate([](auto& m) { m.erase("absent"); });
  test::RegistryAccess::isDiscovering(*registry).set(true);
  EXPECT_EQ(announcements, 4);
}

// One task that sleeps for an hour and two fake browsers are installed; dropping the last owner
// must end the task and cancel each browser once, TCP before UDP, with no log lines.
TEST_F(RegistryStateTest, ReleaseCancelsProbeTasksThenBrowsersSilently) {
  test::CapturedLog log;
  std::vector<std::string> events;
  bool taskCancelled = false;
  test::RegistryAccess::tcpBrowser(*registry) = browsers.factory()("_oca._tcp.");
  test::RegistryAccess::udpBrowser(*registry) = browsers.factory()("_oca._udp.");
  for (auto& b : browsers.made) {
    b->setStateUpdateHandler([&events, type = b->type](BrowserState s) {
      if (s.kind == BrowserState::Kind::cancelled) events.push_back("browser " + type);
    });
  }
  test::RegistryAccess::proberTasks(*registry)["x"] = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await sleepFor(1h);
    } catch (...) {
      taskCancelled = isCancellationError(std::current_exception());
    }
  });
  // The poll lets the task reach its sleep, so the cancellation finds it suspended in sleepFor.
  io.poll();  // the task starts sleeping
  std::weak_ptr<MDNSServiceDiscovery> weak = registry;
  registry.reset();
  // The task's lambda captures only test locals, so the registry is gone as soon as its only owner
  // resets it.
  EXPECT_TRUE(weak.expired());
  // run returns only once the task has ended, so reaching the next check means the hour-long sleep
  // was cut short.
  io.run();
  EXPECT_TRUE(taskCancelled);
  EXPECT_EQ(browsers.made[0]->cancelCount, 1);
  EXPECT_EQ(browsers.made[1]->cancelCount, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"browser _oca._tcp.", "browser _oca._udp."}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tarn
