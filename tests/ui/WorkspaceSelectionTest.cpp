// What the workspace loads and hands to its page for the window's selection.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TarnManager/ui/WorkspaceSelection.h"

namespace tarn {
namespace {

// The expected URLs are built from this base, and the table test below reads `c.url == base` as
// "the workspace fell back to the bare base URL".
const std::string base = "http://127.0.0.1:8080";

// The endpoint's name, type and domain make the record's id, so `browsed("Stage Left")` gets the
// id "Stage Left._oca._tcp.local.".
DiscoveredService browsed(const std::string& name, TXTRecord txt = {}) {
  return DiscoveredService::fromBrowseResult(BrowseResult{Endpoint::service(name, "_oca._tcp.", "local."), txt});
}
DiscoveredService manual() {
  return DiscoveredService::manualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
}

TEST(WorkspaceSelectionTest, OnlyAFailedProbeOfTheSelectedIdFallsBackToTheBaseURL) {
  const auto record = manual();
  const std::string devicePage = base + "/manage.html?id=manual:10.0.0.5:65000:tcp";
  struct Case {
    const char* what;
    std::optional<DiscoveredService> selected;
    ProbeStatusTable statuses;
    std::string url;
  };
  // Only the selected id matters: the "udp" id differs from the record's id in its protocol alone,
  // so its failure leaves the device page in place.
  const Case cases[] = {
      {"no selection", std::nullopt, {}, base},
      {"no selection, other failures", std::nullopt, {{record.id, DeviceProbeStatus::failure("x")}}, base},
      {"failed", record, {{record.id, DeviceProbeStatus::failure("Connection refused")}}, base},
      {"failed without a description", record, {{record.id, DeviceProbeStatus::failure("")}}, base},
      {"no status", record, {}, devicePage},
      {"pending", record, {{record.id, DeviceProbeStatus::pending()}}, devicePage},
      {"succeeded", record, {{record.id, DeviceProbeStatus::success()}}, devicePage},
      {"another device failed", record, {{"manual:10.0.0.5:65000:udp", DeviceProbeStatus::failure("x")}}, devicePage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspaceURL(base, c.selected, c.statuses), c.url) << c.what;
    // A probe failure counts only with a selection, so "no selection" yields false even though its
    // URL is also the base.
    EXPECT_EQ(selectedDeviceProbeFailed(c.selected, c.statuses), c.url == base && c.selected) << c.what;
    // Device data is handed over exactly when the device page loads; the fallback and the case
    // with no selection both give nothing.
    EXPECT_EQ(selectedDeviceData(c.selected, c.statuses).has_value(), c.url != base) << c.what;
  }
}

TEST(WorkspaceSelectionTest, TheIdIsPercentEncodedForAQuery) {
  // Service instance names may hold anything; only what a query allows stays as it is.
  const auto record = browsed("Stage #2 100% Grün/Left?a=b&c");
  // Space becomes %20, '#' %23, '%' %25 and 'ü' its two UTF-8 bytes %C3%BC, while '/', '?', '='
  // and '&' are allowed in a query and stay as they are.
  EXPECT_EQ(workspaceURL(base, record, {}),
            base + "/manage.html?id=Stage%20%232%20100%25%20Gr%C3%BCn/Left?a=b&c._oca._tcp.local.");
}

TEST(WorkspaceSelectionTest, DeviceDataOfADiscoveredRecord) {
  auto record = browsed("Stage Left", {{"model", "TARN-8"}, {"fw", "1.2"}});
  // 1,700,000,000 s plus 250 ms must arrive as 1700000000.25 seconds, which also shows that
  // sub-second precision is kept.
  record.discoveredAt =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  // The page gets the record's own name, not the probed one the list shows.
  const auto data = selectedDeviceData(record, {{record.id, DeviceProbeStatus::success()}});
  ASSERT_TRUE(data);
  const DeviceData expected = {
      {"id", "Stage Left._oca._tcp.local."},
      {"name", "Stage Left"},
      {"isManual", false},
      {"manualHost", nullptr},
      {"manualPort", nullptr},
      {"type", "_oca._tcp."},
      {"txtRecord", {{"model", "TARN-8"}, {"fw", "1.2"}}},
      {"discoveredAt", 1'700'000'000.25},
  };
  EXPECT_EQ(*data, expected) << data->dump(2);
  // The timestamp stays a float even when it has no fraction to show.
  EXPECT_TRUE((*data)["discoveredAt"].is_number_float());
}

TEST(WorkspaceSelectionTest, DeviceDataOfAManualRecord) {
  const auto record = manual();
  const auto data = selectedDeviceData(record, {});
  ASSERT_TRUE(data);
  // A manual record has the same eight keys as a browsed one, so the page can read every field
  // without checking whether it is present.
  EXPECT_EQ(data->size(), 8u) << data->dump(2);
  EXPECT_EQ((*data)["id"], "manual:10.0.0.5:65000:tcp");
  EXPECT_EQ((*data)["name"], "10.0.0.5");
  EXPECT_EQ((*data)["isManual"], true);
  EXPECT_EQ((*data)["manualHost"], "10.0.0.5");
  EXPECT_TRUE((*data)["manualPort"].is_number_integer());
  EXPECT_EQ((*data)["manualPort"], 65000);
  EXPECT_EQ((*data)["type"], "_oca._tcp.");
  // An empty object, not null or an array: the page reads keys from it.
  EXPECT_TRUE((*data)["txtRecord"].is_object());
  EXPECT_TRUE((*data)["txtRecord"].empty());
  // The timestamp is the one the record got when it was made, converted to seconds as a double.
  const double seconds = std::chrono::duration<double>(record.discoveredAt.time_since_epoch()).count();
  EXPECT_DOUBLE_EQ((*data)["discoveredAt"].get<double>(), seconds);
}

}  // namespace
}  // namespace tarn
