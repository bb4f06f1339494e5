/*
 * Keeps, for each instance, its set of sightings and its TXT record, and turns each update into
 * the BrowseResultChange it causes. resultCount_ counts the entries that have a record, and every
 * path that adds a record or erases such an entry adjusts it.
 */
#include "platform/network/ServiceInstanceTable.h"

namespace tarn {

BrowseResult ServiceInstanceTable::result(const Instance& instance, const TXTRecord& record) {
  // No interface is given, so one result stands for the instance on every interface.
  return BrowseResult{Endpoint::service(instance.name, instance.type, instance.domain), record};
}

bool ServiceInstanceTable::addSighting(const Instance& instance, Sighting sighting) {
  // A new entry starts with no sighting and no record; a repeated sighting leaves the set
  // unchanged.
  auto [it, isNew] = entries_.try_emplace(instance);
  it->second.sightings.insert(sighting);
  return isNew;
}

ServiceInstanceTable::Removal ServiceInstanceTable::removeSighting(const Instance& instance, Sighting sighting) {
  const auto it = entries_.find(instance);
  // Seen on (2, IPv4) and (2, IPv6), removing one sighting gives an empty Removal.
  if (it == entries_.end()) return {};
  it->second.sightings.erase(sighting);
  if (!it->second.sightings.empty()) return {};

  Removal removal;
  removal.instanceGone = true;
  // An instance whose record never arrived had no result: it is gone, with no change and no change
  // to the count.
  if (it->second.txtRecord) {
    removal.change = BrowseResultChange{BrowseResultChange::Kind::removed, result(instance, *it->second.txtRecord), {}};
    --resultCount_;
  }
  entries_.erase(it);
  return removal;
}

std::optional<BrowseResultChange> ServiceInstanceTable::setTXTRecord(const Instance& instance, TXTRecord record) {
  const auto it = entries_.find(instance);
  if (it == entries_.end()) return std::nullopt;
  auto& current = it->second.txtRecord;
  // An equal record from the resolver is not reported as a change.
  if (current == record) return std::nullopt;

  std::optional<BrowseResultChange> change;
  if (current) {
    change =
        BrowseResultChange{BrowseResultChange::Kind::changed, result(instance, record), result(instance, *current)};
  } else {
    change = BrowseResultChange{BrowseResultChange::Kind::added, result(instance, record), {}};
    // The count rises only when the instance's first record arrives.
    ++resultCount_;
  }
  current = std::move(record);
  return change;
}

std::vector<BrowseResultChange> ServiceInstanceTable::clear() {
  std::vector<BrowseResultChange> changes;
  // Removals come in the map's order of name, type and domain.
  for (const auto& [instance, entry] : entries_) {
    if (entry.txtRecord) {
      changes.push_back({BrowseResultChange::Kind::removed, result(instance, *entry.txtRecord), {}});
    }
  }
  entries_.clear();
  resultCount_ = 0;
  return changes;
}

std::vector<BrowseResult> ServiceInstanceTable::results() const {
  std::vector<BrowseResult> all;
  for (const auto& [instance, entry] : entries_) {
    if (entry.txtRecord) all.push_back(result(instance, *entry.txtRecord));
  }
  return all;
}

}  // namespace tarn
