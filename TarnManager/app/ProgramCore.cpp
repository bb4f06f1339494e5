#include "ProgramCore.h"

#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/network/AvahiDNSSD.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Log.h"

namespace tarn {

std::shared_ptr<ProgramCore> ProgramCore::create(Executor mainExecutor) {
  auto dnssd = AvahiDNSSD::create();
  DiscoveryEnvironment environment{
      .mainExecutor = std::move(mainExecutor),
      .backgroundExecutor = backgroundPool().get_executor(),
      .makeBrowser = dnssd->browserFactory(),  // the registry keeps DNS-SD alive
      .makeProber = [resolver = dnssd->serviceResolver()]() -> std::shared_ptr<DeviceNameProber> {
        return std::make_shared<OCADeviceProber>(resolver);
      },
  };
  auto serverManager = APIServerManager::create(environment.mainExecutor);
  auto registry = MDNSServiceDiscovery::create(std::move(environment));
  return std::shared_ptr<ProgramCore>(new ProgramCore(std::move(registry), std::move(serverManager)));
}

ProgramCore::ProgramCore(std::shared_ptr<MDNSServiceDiscovery> registry,
                         std::shared_ptr<APIServerManager> serverManager)
    : registry_(std::move(registry)), serverManager_(std::move(serverManager)) {}

Awaitable<void> ProgramCore::startUp() {
  logLine("🟢 .task modifier called - starting server...");
  serverManager_->mdnsDiscovery = registry_;
  co_await serverManager_->startServer();
  logLine("🟢 Starting mDNS discovery...");
  registry_->startDiscovery();
}

Awaitable<void> ProgramCore::activate() { co_await serverManager_->checkServerStatus(); }

}  // namespace tarn
