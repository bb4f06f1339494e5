#include "MDNSServiceDiscovery.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/foundation/LocalizedText.h"

namespace tarn {

std::shared_ptr<MDNSServiceDiscovery> MDNSServiceDiscovery::create(DiscoveryEnvironment environment) {
  return std::shared_ptr<MDNSServiceDiscovery>(new MDNSServiceDiscovery(std::move(environment)));
}

MDNSServiceDiscovery::MDNSServiceDiscovery(DiscoveryEnvironment environment) : environment_(std::move(environment)) {}

MDNSServiceDiscovery::~MDNSServiceDiscovery() {
  for (auto& [id, task] : proberTasks_) task.cancel();
  if (tcpBrowser_) tcpBrowser_->cancel();
  if (udpBrowser_) udpBrowser_->cancel();
}

namespace {

// Collation keys of record names. The window lists every device at each change of the
// registry, and the same names come back each time: collating them anew would cost more
// than the rest of a refresh. One cache per thread (the main actor's, in practice); it is
// emptied, before a listing and never during one, once it grows well past the names in use.
class SortKeyCache {
 public:
  static SortKeyCache& forThisThread() {
    thread_local SortKeyCache cache;
    return cache;
  }
  void prepare(std::size_t namesInUse) {
    if (keys_.size() > 2 * namesInUse + 256) keys_.clear();
  }
  // Stays valid until the next prepare().
  const std::string& keyOf(const std::string& name) {
    if (auto it = keys_.find(name); it != keys_.end()) return it->second;
    return keys_.emplace(name, localizedCaseInsensitiveSortKey(name)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

}  // namespace

std::vector<DiscoveredService> MDNSServiceDiscovery::allDevices() const {
  std::unordered_set<std::string_view> tcpNames;
  std::unordered_set<std::string_view> browsedNames;
  tcpNames.reserve(tcpDevices_->size());
  browsedNames.reserve(tcpDevices_->size() + udpDevices_->size());
  for (const auto& [id, record] : *tcpDevices_) {
    tcpNames.insert(record.name);
    browsedNames.insert(record.name);
  }
  for (const auto& [id, record] : *udpDevices_) browsedNames.insert(record.name);

  // Each name is collated once into a key; records are copied only into the result.
  const std::size_t total = tcpDevices_->size() + udpDevices_->size() + manualEntries_->size();
  auto& keys = SortKeyCache::forThisThread();
  keys.prepare(total);
  std::vector<std::pair<const std::string*, const DiscoveredService*>> order;
  order.reserve(total);
  const auto take = [&](const DiscoveredService& record) { order.emplace_back(&keys.keyOf(record.name), &record); };
  for (const auto& [id, record] : *tcpDevices_) take(record);
  for (const auto& [id, record] : *udpDevices_) {
    if (!tcpNames.contains(record.name)) take(record);
  }
  for (const auto& [id, record] : *manualEntries_) {
    if (!browsedNames.contains(record.name)) take(record);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<DiscoveredService> list;
  list.reserve(order.size());
  for (const auto& [key, record] : order) list.push_back(*record);
  return list;
}

std::shared_ptr<DeviceNameProber> MDNSServiceDiscovery::prober() {
  if (!prober_) prober_ = environment_.makeProber();
  return prober_;
}

}  // namespace tarn
