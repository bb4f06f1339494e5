#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/network/ServiceBrowser.h"

namespace tarn {

// The results of one DNS-SD browse. The daemon reports a service instance once per
// interface and IP family it is seen on; a result stands for the instance itself. It
// exists while the instance has a sighting and its TXT record is known.
class ServiceInstanceTable {
 public:
  struct Instance {
    std::string name;
    std::string type;
    std::string domain;
    friend auto operator<=>(const Instance&, const Instance&) = default;
  };
  struct Sighting {
    int interfaceIndex;
    int protocol;
    friend auto operator<=>(const Sighting&, const Sighting&) = default;
  };
  struct Removal {
    bool instanceGone = false;  // that was its last sighting: stop resolving it
    std::optional<BrowseResultChange> change;
  };

  // Returns whether the instance is new (its TXT record is then to be resolved).
  bool addSighting(const Instance& instance, Sighting sighting);
  Removal removeSighting(const Instance& instance, Sighting sighting);
  // Nothing for an instance not sighted, or a record equal to the one it has.
  std::optional<BrowseResultChange> setTXTRecord(const Instance& instance, TXTRecord record);
  // Forgets every instance; returns the removal of every result.
  std::vector<BrowseResultChange> clear();

  std::vector<BrowseResult> results() const;
  // How many results there are (instances with a TXT record).
  std::size_t resultCount() const { return resultCount_; }

 private:
  struct Entry {
    std::set<Sighting> sightings;
    std::optional<TXTRecord> txtRecord;
  };
  static BrowseResult result(const Instance& instance, const TXTRecord& record);

  std::map<Instance, Entry> entries_;
  std::size_t resultCount_ = 0;
};

}  // namespace tarn
