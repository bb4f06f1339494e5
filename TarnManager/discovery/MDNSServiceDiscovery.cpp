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

  std::vector<DiscoveredService> list;
  list.reserve(tcpDevices->size() + udpDevices->size() + manualEntries->size());
  for (const auto& [id, record] : *tcpDevices) list.push_back(record);
  for (const auto& [id, record] : *udpDevices) {
    if (!tcpNames.contains(record.name)) list.push_back(record);
  }
  for (const auto& [id, record] : *manualEntries) {
    if (!browsedNames.contains(record.name)) list.push_back(record);
  }
  std::stable_sort(list.begin(), list.end(), [](const DiscoveredService& a, const DiscoveredService& b) {
    return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
  });
  return list;
}

std::shared_ptr<DeviceNameProber> MDNSServiceDiscovery::prober() {
  if (!prober_) prober_ = environment_.makeProber();
  return prober_;
}

}  // namespace tarn
