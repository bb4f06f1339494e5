/*
 * Drives ServiceInstanceTable through scripted daemon events: sightings added and removed, TXT
 * records set, and clearing. Each step checks the return value and the changes the table reports,
 * then each case checks the final result list. The cases expect an instance to become a result
 * once it has a sighting and a TXT record, and to stay one until its last sighting goes. Changes
 * are compared as the text that describe builds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network/ServiceInstanceTable.h"

namespace tarn {
namespace {

constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

std::string text(const TXTRecord& record) {
  std::string out;
  // Joins the pairs with commas, e.g. {{"model","TARN"},{"x","1"}} becomes "model=TARN,x=1".
  for (const auto& [key, value] : record) out += (out.empty() ? "" : ",") + key + "=" + value;
  return out;
}

std::string describe(const BrowseResultChange& change) {
  // The lookup relies on the Kind enumerators having the values 0 to 3 in this order.
  static const char* const kinds[] = {"added", "removed", "changed", "identical"};
  std::string out = std::string(kinds[static_cast<int>(change.kind)]) + " " + change.result.endpoint.debugDescription();
  // A change that carries an old result shows the old record before the arrow, e.g. "changed
  // A._oca._tcp.local. model=TARN-1 -> model=TARN-2".
  if (change.oldResult) out += " " + text(*change.oldResult->txtRecord) + " ->";
  return out + " " + text(*change.result.txtRecord);
}

// One event from the daemon and what the table must make of it.
struct Step {
  enum Op { see, unsee, txt, clear } op;
  std::string name;
  // Only see and unsee use the interface and protocol; txt and clear steps pass 0 for both.
  int interfaceIndex = 1;
  int protocol = kIPv4;
  TXTRecord record = {};
  bool flag = false;  // see: a new instance; unsee: the instance gone
  // These are the describe texts the step must produce, in order; an empty list means the step
  // must report nothing.
  std::vector<std::string> changes = {};
  std::string type = "_oca._tcp";
};

TEST(ServiceInstanceTable, FollowsSightingsAndRecords) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> finalResults;
  };
  // In the first case, A is sighted three times, yet only the TXT record produces a change,
  // "added". Removing two of the sightings leaves the one on interface 2, so A remains a result.
  const Case cases[] = {
      {"one result across interfaces and families",
       {{Step::see, "A", 1, kIPv4, {}, true},
        {Step::see, "A", 1, kIPv6, {}, false},
        {Step::see, "A", 2, kIPv4, {}, false},
        {Step::txt, "A", 0, 0, {{"model", "TARN"}}, false, {"added A._oca._tcp.local. model=TARN"}},
        {Step::unsee, "A", 1, kIPv4, {}, false},
        {Step::unsee, "A", 1, kIPv6, {}, false}},
       {"A._oca._tcp.local."}},
      {"leaves with its last sighting",
       {{Step::see, "A", 1, kIPv4, {}, true},
        {Step::see, "A", 1, kIPv6, {}, false},
        {Step::txt, "A", 0, 0, {{"model", "TARN"}}, false, {"added A._oca._tcp.local. model=TARN"}},
        {Step::unsee, "A", 1, kIPv6, {}, false},
        {Step::unsee, "A", 1, kIPv4, {}, true, {"removed A._oca._tcp.local. model=TARN"}}},
       {}},
      {"a record repeated is no change, a new one is",
       {{Step::see, "A", 1, kIPv4, {}, true},
        {Step::txt, "A", 0, 0, {{"model", "TARN-1"}}, false, {"added A._oca._tcp.local. model=TARN-1"}},
        {Step::txt, "A", 0, 0, {{"model", "TARN-1"}}},
        {Step::txt,
         "A",
         0,
         0,
         {{"model", "TARN-2"}},
         false,
         {"changed A._oca._tcp.local. model=TARN-1 -> model=TARN-2"}}},
       {"A._oca._tcp.local."}},
      {"an instance never resolved leaves without a change",
       {{Step::see, "A", 1, kIPv4, {}, true}, {Step::unsee, "A", 1, kIPv4, {}, true}},
       {}},
      {"a record for an instance not seen is ignored",
       {{Step::txt, "A", 0, 0, {{"model", "TARN"}}}, {Step::see, "A", 1, kIPv4, {}, true}},
       {}},
      {"an unknown sighting's removal keeps the instance",
       {{Step::see, "A", 1, kIPv4, {}, true},
        {Step::txt, "A", 0, 0, {{"model", "TARN"}}, false, {"added A._oca._tcp.local. model=TARN"}},
        {Step::unsee, "A", 2, kIPv4, {}, false},
        {Step::unsee, "B", 1, kIPv4, {}, false}},
       {"A._oca._tcp.local."}},
      {"the same name over TCP and UDP is two instances",
       {{Step::see, "A", 1, kIPv4, {}, true, {}, "_oca._tcp"},
        {Step::see, "A", 1, kIPv4, {}, true, {}, "_oca._udp"},
        {Step::txt, "A", 0, 0, {{"model", "T"}}, false, {"added A._oca._tcp.local. model=T"}, "_oca._tcp"},
        {Step::txt, "A", 0, 0, {{"model", "U"}}, false, {"added A._oca._udp.local. model=U"}, "_oca._udp"}},
       {"A._oca._tcp.local.", "A._oca._udp.local."}},
      {"clearing removes the resolved results and forgets all",
       {{Step::see, "A", 1, kIPv4, {}, true},
        {Step::txt, "A", 0, 0, {{"model", "TARN"}}, false, {"added A._oca._tcp.local. model=TARN"}},
        {Step::see, "B", 1, kIPv4, {}, true},
        {Step::clear, "", 0, 0, {}, false, {"removed A._oca._tcp.local. model=TARN"}},
        {Step::see, "B", 1, kIPv4, {}, true}},
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceInstanceTable table;
    int index = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      // Every step uses the domain "local", which the expected descriptions show as "local.".
      const ServiceInstanceTable::Instance instance{step.name, step.type, "local"};
      const ServiceInstanceTable::Sighting sighting{step.interfaceIndex, step.protocol};
      std::vector<std::string> changes;
      switch (step.op) {
        // The cases expect true only for the sighting that makes the instance new.
        case Step::see: EXPECT_EQ(table.addSighting(instance, sighting), step.flag); break;
        case Step::unsee: {
          const auto removal = table.removeSighting(instance, sighting);
          EXPECT_EQ(removal.instanceGone, step.flag);
          if (removal.change) changes.push_back(describe(*removal.change));
          break;
        }
        case Step::txt:
          // A change comes back only when the record first resolves a known instance or differs
          // from the one it holds. A repeated record or an instance not yet seen gives nothing.
          if (const auto change = table.setTXTRecord(instance, step.record)) changes.push_back(describe(*change));
          break;
        case Step::clear:
          // Clearing reports a removal for each resolved result only. In that case the unresolved
          // B gives none, and its later sighting counts as new again.
          for (const auto& change : table.clear()) changes.push_back(describe(change));
          break;
      }
      EXPECT_EQ(changes, step.changes);
      // After every step the count must match the list it summarises.
      EXPECT_EQ(table.resultCount(), table.results().size());
    }
    std::vector<std::string> results;
    for (const auto& result : table.results()) results.push_back(result.endpoint.debugDescription());
    EXPECT_EQ(results, c.finalResults);
  }
}

}  // namespace
}  // namespace tarn
