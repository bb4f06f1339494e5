#pragma once

// A device registry for benchmarks that fill its tables directly.

#include <memory>
#include <string>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/RegistryAccess.h"

namespace tarn::bench {

// Discovery is never started: the browsers and the prober are never asked for.
inline std::shared_ptr<MDNSServiceDiscovery> idleRegistry(Executor main) {
  return MDNSServiceDiscovery::create({
      .mainExecutor = main,
      .backgroundExecutor = main,
      .makeBrowser = [](const std::string&) { return std::shared_ptr<ServiceBrowser>(); },
      .makeProber = [] { return std::shared_ptr<DeviceNameProber>(); },
  });
}

inline void put(Published<DeviceTable>& table, const DiscoveredService& record) {
  table.mutate([&](DeviceTable& t) { t.insert_or_assign(record.id, record); });
}

}  // namespace tarn::bench
