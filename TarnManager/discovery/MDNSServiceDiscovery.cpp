#include "MDNSServiceDiscovery.h"

#include <algorithm>
#include <unordered_set>

#include "platform/foundation/LocalizedText.h"

namespace tarn {

std::shared_ptr<MDNSServiceDiscovery> MDNSServiceDiscovery::create(DiscoveryEnvironment environment) {
  return std::shared_ptr<MDNSServiceDiscovery>(new MDNSServiceDiscovery(std::move(environment)));
}

MDNSServiceDiscovery::MDNSServiceDiscovery(DiscoveryEnvironment environment) : environment_(std::move(environment)) {}

MDNSServiceDiscovery::~MDNSServiceDiscovery() {
  for (auto& [id, task] : proberTasks) task.cancel();
  if (tcpBrowser) tcpBrowser->cancel();
  if (udpBrowser) udpBrowser->cancel();
}

std::vector<DiscoveredService> MDNSServiceDiscovery::allDevices() const {
  std::unordered_set<std::string> tcpNames;
  std::unordered_set<std::string> browsedNames;
  for (const auto& [id, record] : *tcpDevices) {
    tcpNames.insert(record.name);
    browsedNames.insert(record.name);
  }
  for (const auto& [id, record] : *udpDevices) browsedNames.insert(record.name);

  // Each name is collated once into a key; records are moved only into the result.
  std::vector<std::pair<std::string, const DiscoveredService*>> order;
  order.reserve(tcpDevices->size() + udpDevices->size() + manualEntries->size());
  const auto take = [&](const DiscoveredService& record) {
    order.emplace_back(localizedCaseInsensitiveSortKey(record.name), &record);
  };
  for (const auto& [id, record] : *tcpDevices) take(record);
  for (const auto& [id, record] : *udpDevices) {
    if (!tcpNames.contains(record.name)) take(record);
  }
  for (const auto& [id, record] : *manualEntries) {
    if (!browsedNames.contains(record.name)) take(record);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
