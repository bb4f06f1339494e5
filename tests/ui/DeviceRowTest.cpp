// The texts a device list shows of a record, their fallbacks, and what its buttons act on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnManager/ui/DeviceRow.h"
#include "tests/discovery/RegistryHarness.h"

namespace tarn::test {
namespace {

// Adds nothing to RegistryTest; each test below reads and writes the `registry` that fixture
// provides.
class DeviceRowTest : public RegistryTest {};

// The cases show that a stored name or address replaces the record's own text whenever the
// registry has an entry for its id. Without one, a browsed record falls back to its service name
// and type, and a manual record falls back to its host and to "host:port (proto)" built from its
// source.
TEST_F(DeviceRowTest, TitleAndAddressFallBackFromStoredValuesToTheRecordsOwn) {
  const auto browsed = DiscoveredService::fromBrowseResult(service("Stage Left", "_oca._udp."));
  const auto manual = DiscoveredService::manualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  struct Case {
    const char* what;
    DiscoveredService record;
    std::optional<std::string> storedName, storedAddress;
    std::string title, address;
  };
  const Case cases[] = {
      {"browsed, nothing stored", browsed, {}, {}, "Stage Left", "_oca._udp."},
      {"browsed, probed", browsed, "Amp 1", "10.0.0.9:50000 (udp)", "Amp 1", "10.0.0.9:50000 (udp)"},
      {"manual, nothing stored", manual, {}, {}, "10.0.0.5", "10.0.0.5:65000 (tcp)"},
      {"manual, probed", manual, "Desk", "10.0.0.5:65000 (tcp)", "Desk", "10.0.0.5:65000 (tcp)"},
      {"an empty stored name still wins", browsed, "", {}, "", "_oca._udp."},
  };
  for (const auto& c : cases) {
    // Both tables are cleared before each case, so nothing stored for an earlier case reaches the
    // next. A case without a stored value leaves the id absent rather than mapped to an empty
    // string, and that is the difference between the first case and the last.
    RegistryAccess::deviceNames(*registry).mutate([&](auto& names) {
      names.clear();
      if (c.storedName) names[c.record.id] = *c.storedName;
    });
    RegistryAccess::deviceAddresses(*registry).mutate([&](auto& addresses) {
      addresses.clear();
      if (c.storedAddress) addresses[c.record.id] = *c.storedAddress;
    });
    // `c.what` names the failing case, since every case runs inside this one test.
    EXPECT_EQ(rowTitle(*registry, c.record), c.title) << c.what;
    EXPECT_EQ(rowAddress(*registry, c.record), c.address) << c.what;
  }
}

// Each probe state maps to one symbol: pending to a circle, success to a checked circle, and any
// failure to a crossed circle, with or without a description. A record with no status entry gets
// no symbol at all, not a default one.
TEST_F(DeviceRowTest, StatusSymbolFollowsTheProbeStateAndNoEntryShowsNone) {
  const auto record = DiscoveredService::fromBrowseResult(service("Stage Left", "_oca._tcp."));
  struct Case {
    const char* what;
    std::optional<DeviceProbeStatus> status;
    std::optional<StatusSymbol> symbol;
  };
  const Case cases[] = {
      {"no entry", {}, {}},
      {"pending", DeviceProbeStatus::pending(), StatusSymbol::circle},
      {"success", DeviceProbeStatus::success(), StatusSymbol::checkmarkCircle},
      {"failure", DeviceProbeStatus::failure("Connection refused"), StatusSymbol::xCircle},
      {"failure without a description", DeviceProbeStatus::failure(""), StatusSymbol::xCircle},
  };
  for (const auto& c : cases) {
    // Clearing first and then inserting at most once leaves the table holding exactly this case's
    // entry, or none.
    RegistryAccess::deviceProbeStatuses(*registry).mutate([&](auto& statuses) {
      statuses.clear();
      if (c.status) statuses.insert_or_assign(record.id, *c.status);
    });
    EXPECT_EQ(rowStatusSymbol(*registry, record), c.symbol) << c.what;
  }
}

// The rows come out in the order of the list passed in, not sorted by source, name or time. Each
// row copies the record's id, title, address, endpoint text, status symbol and discovery time, and
// marks whether it is the selected one.
TEST_F(DeviceRowTest, RowsFollowTheListOrderAndCarryEndpointStatusAndSelection) {
  auto browsed = DiscoveredService::fromBrowseResult(service("Stage Left", "_oca._tcp.", {}, ""));
  // A fixed discovery time, so the expected row has a known value to match the copied one against.
  browsed.discoveredAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto manual = DiscoveredService::manualEntry("Desk", "10.0.0.5", 65000, TransportProtocol::tcp);
  // A result the browser could not describe as a service has no endpoint to show.
  const auto opaque = DiscoveredService::fromBrowseResult(BrowseResult{Endpoint::other("somewhere"), std::nullopt});
  // Only the manual record gets a stored name, and the opaque record gets no status. Between them,
  // the three rows cover a stored value, a fallback and a record with nothing stored.
  RegistryAccess::deviceNames(*registry).mutate([&](auto& names) { names[manual.id] = "Front Desk"; });
  RegistryAccess::deviceProbeStatuses(*registry).mutate([&](auto& statuses) {
    statuses.insert_or_assign(browsed.id, DeviceProbeStatus::failure("timeout"));
    statuses.insert_or_assign(manual.id, DeviceProbeStatus::success());
  });

  // Selecting the browsed record's id should mark that row alone.
  const auto rows = deviceRows(*registry, {manual, opaque, browsed}, browsed.id);
  const std::vector<DeviceRowContent> expected{
      {manual.id, "Front Desk", "10.0.0.5:65000 (tcp)", "10.0.0.5", StatusSymbol::checkmarkCircle, manual.discoveredAt,
       false},
      {opaque.id, "Unknown", "unknown", std::nullopt, std::nullopt, opaque.discoveredAt, false},
      // An empty domain reads as "local.".
      {browsed.id, "Stage Left", "_oca._tcp.", "Stage Left._oca._tcp.local.", StatusSymbol::xCircle,
       browsed.discoveredAt, true},
  };
  EXPECT_EQ(rows, expected);
  // An empty list gives no rows, even when a selection is given.
  EXPECT_TRUE(deviceRows(*registry, {}, browsed.id).empty());
  // With no selection, no row is marked, including the manual one whose id is a plain string.
  for (const auto& row : deviceRows(*registry, {manual, opaque, browsed}, std::nullopt)) EXPECT_FALSE(row.selected);
}

// A row counts as selected only when the whole id string matches. The same host and port with the
// other protocol, the id with a trailing space, an empty string and no selection all fail to
// match.
TEST(DeviceRowSelectionTest, ARowIsSelectedOnlyByItsOwnId) {
  const auto record = DiscoveredService::manualEntry("Desk", "10.0.0.5", 65000, TransportProtocol::tcp);
  EXPECT_TRUE(isSelectedRow(record.id, record));
  EXPECT_FALSE(isSelectedRow(std::nullopt, record));
  EXPECT_FALSE(isSelectedRow("manual:10.0.0.5:65000:udp", record));
  EXPECT_FALSE(isSelectedRow("manual:10.0.0.5:65000:tcp ", record));
  EXPECT_FALSE(isSelectedRow("", record));
}

// The remove button acts on what selectedManualEntry finds, so a selection it does not
// find must leave the registry alone.
class SelectedManualEntryTest : public DeviceRowTest {
 protected:
  // Both are derived from the same browse result, so the id matches the record SetUp stores.
  const BrowseResult amp = service("Amp", "_oca._tcp.");
  const std::string ampId = idOf(amp);
  // Listed: nothing browsed has its name.
  const std::string deskId = "manual:10.0.0.5:65000:tcp";
  // Hidden: the browsed device is also called "Amp".
  const std::string hiddenId = "manual:10.0.0.9:50000:udp";

  // The browsed record goes straight into the TCP table, bypassing any browser. The two manual
  // entries go through the registry's own add operation, so they are stored as a user would store
  // them. The second shares the browsed record's name.
  void SetUp() override {
    DeviceRowTest::SetUp();
    RegistryAccess::tcpDevices(*registry).mutate(
        [&](DeviceTable& table) { table.insert_or_assign(ampId, DiscoveredService::fromBrowseResult(amp)); });
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    registry->addManualEntry("Amp", "10.0.0.9", 50000, TransportProtocol::udp);
  }
  // The manual table's ids as idsOf lists them; the tests compare the result against {deskId,
  // hiddenId}.
  std::vector<std::string> manualIds() const { return idsOf(registry->manualEntries()); }
};

// allDevices lists the browsed Amp and the desk entry but not the hidden one. selectedManualEntry
// finds a record only when it is in the given list, has the given id and is manual.
TEST_F(SelectedManualEntryTest, FindsOnlyAListedManualRecord) {
  const auto all = registry->allDevices();
  ASSERT_EQ(all.size(), 2u) << "the manual entry named like the browsed device is not listed";

  const auto found = selectedManualEntry(all, deskId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, deskId);
  EXPECT_EQ(found->source, ServiceSource::manual("10.0.0.5", 65000));

  EXPECT_FALSE(selectedManualEntry(all, hiddenId)) << "hidden behind the browsed device";
  EXPECT_FALSE(selectedManualEntry(all, ampId)) << "a browsed device";
  EXPECT_FALSE(selectedManualEntry(all, std::nullopt));
  EXPECT_FALSE(selectedManualEntry(all, "manual:nowhere:1:tcp"));
  // An empty list finds nothing, even for an id the registry does hold.
  EXPECT_FALSE(selectedManualEntry({}, deskId));
}

// The impostor shares the desk's id but has a browsed source. The first call must skip it and
// return the manual record. The second call has only the impostor to choose from, so it must find
// nothing: the id alone is not enough.
TEST_F(SelectedManualEntryTest, PicksTheRecordByIdAndSourceTogether) {
  // Should a browsed record ever carry the same id, it is passed over for the manual one.
  auto impostor = DiscoveredService::fromBrowseResult(amp);
  impostor.id = deskId;
  const auto desk = registry->manualEntries().at(deskId);
  const auto found = selectedManualEntry({impostor, desk}, deskId);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->source.isManual());
  EXPECT_FALSE(selectedManualEntry({impostor}, deskId));
}

// Each selection that selectedManualEntry rejects is tried in turn. Each must leave both manual
// entries and the one browsed record where they are, so removal depends entirely on finding a
// listed manual record.
TEST_F(SelectedManualEntryTest, RemovingActsOnlyOnAListedManualSelection) {
  const std::vector<std::string> both{deskId, hiddenId};
  ASSERT_EQ(manualIds(), both);

  for (const std::optional<std::string>& selection :
       {std::optional<std::string>{}, std::optional<std::string>{ampId}, std::optional<std::string>{hiddenId},
        std::optional<std::string>{"manual:nowhere:1:tcp"}}) {
    removeSelectedManualEntry(*registry, selection);
    EXPECT_EQ(manualIds(), both) << selection.value_or("no selection");
    EXPECT_EQ(registry->tcpDevices().size(), 1u) << selection.value_or("no selection");
  }

  // The desk selection is the only one found, so only it is removed. The hidden entry stays, and
  // the browsed table is checked again below to show it is untouched.
  removeSelectedManualEntry(*registry, deskId);
  EXPECT_EQ(manualIds(), std::vector<std::string>{hiddenId});
  EXPECT_FALSE(addressOf(deskId)) << "removed through the registry, which forgets the device's entries";
  EXPECT_FALSE(status(deskId));
  EXPECT_EQ(registry->tcpDevices().size(), 1u);
}

}  // namespace
}  // namespace tarn::test
