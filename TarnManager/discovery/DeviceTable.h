#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "TarnManager/discovery/DiscoveredService.h"

namespace tarn {

// Device records by id: a map with value semantics whose copies cost a pointer. Every copy
// shares one immutable snapshot of the records; a change to a table whose snapshot is
// shared first makes the table a snapshot of its own (copy on write), so a copy taken
// before the change never sees it. A copy may be read and dropped on any thread; the
// table itself is changed and copied on one thread at a time.
class DeviceTable {
 public:
  using Map = std::unordered_map<std::string, DiscoveredService>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;

  DeviceTable() = default;

  const Map& records() const { return records_ ? *records_ : noRecords(); }
  const_iterator begin() const { return records().begin(); }
  const_iterator end() const { return records().end(); }
  const_iterator find(const std::string& id) const { return records().find(id); }
  const DiscoveredService& at(const std::string& id) const { return records().at(id); }
  size_type count(const std::string& id) const { return records().count(id); }
  bool contains(const std::string& id) const { return records().contains(id); }
  size_type size() const { return records().size(); }
  bool empty() const { return records().empty(); }

  // Returns whether the id is new.
  bool insert_or_assign(const std::string& id, DiscoveredService record) {
    return writable().insert_or_assign(id, std::move(record)).second;
  }
  size_type erase(const std::string& id) {
    if (!contains(id)) return 0;
    return writable().erase(id);
  }
  void clear() { records_.reset(); }

  // Whether the two share one snapshot (then they are equal).
  bool sharesRecordsWith(const DeviceTable& other) const { return records_ == other.records_; }

 private:
  static const Map& noRecords() {
    static const Map none;
    return none;
  }

  Map& writable() {
    if (!records_) {
      records_ = std::make_shared<Map>();
    } else if (records_.use_count() != 1) {
      records_ = std::make_shared<Map>(*records_);
    } else {
      // The other holders are gone; their reads happened before they let go, and this write
      // must come after them. Taking a reference is an acquire-release step on the count
      // their release steps led to, so it orders the two; unlike a fence after the plain
      // read of use_count(), ThreadSanitizer sees that order too.
      [[maybe_unused]] const auto ordered = records_;
    }
    return *records_;
  }

  std::shared_ptr<Map> records_;  // null when empty
};

}  // namespace tarn
