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
  auto registry = MDNSServiceDiscovery::create(std::move(environment));
  return std::shared_ptr<ProgramCore>(new ProgramCore(std::move(registry)));
}

ProgramCore::ProgramCore(std::shared_ptr<MDNSServiceDiscovery> registry) : registry_(std::move(registry)) {}

Awaitable<void> ProgramCore::startUp() {
  linkedRegistry_ = registry_;
  logLine("🟢 Starting mDNS discovery...");
  registry_->startDiscovery();
  co_return;
}

Awaitable<void> ProgramCore::activate() {
  logLine("🔄 App became active - checking server status...");
  logLine("🔄 Restarting mDNS discovery...");
  if (auto registry = linkedRegistry_.lock()) registry->restartDiscovery();
  co_return;
}

}  // namespace tarn
