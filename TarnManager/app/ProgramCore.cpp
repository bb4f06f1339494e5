#include "ProgramCore.h"

#include <stdexcept>

#include <boost/asio/experimental/parallel_group.hpp>

#include "TarnManager/app/BackgroundDrain.h"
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
  auto main = environment.mainExecutor;
  auto serverManager = APIServerManager::create(main);
  auto registry = MDNSServiceDiscovery::create(std::move(environment));
  return std::shared_ptr<ProgramCore>(
      new ProgramCore(std::move(main), std::move(registry), std::move(serverManager), std::move(dnssd)));
}

std::shared_ptr<ProgramCore> ProgramCore::create(DiscoveryEnvironment environment, std::filesystem::path resources) {
  auto main = environment.mainExecutor;
  auto serverManager = APIServerManager::create(main, std::move(resources));
  auto registry = MDNSServiceDiscovery::create(std::move(environment));
  return std::shared_ptr<ProgramCore>(
      new ProgramCore(std::move(main), std::move(registry), std::move(serverManager), nullptr));
}

ProgramCore::ProgramCore(Executor mainExecutor, std::shared_ptr<MDNSServiceDiscovery> registry,
                         std::shared_ptr<APIServerManager> serverManager, std::shared_ptr<AvahiDNSSD> dnssd)
    : main_(std::move(mainExecutor)),
      registry_(std::move(registry)),
      serverManager_(std::move(serverManager)),
      dnssd_(std::move(dnssd)) {}

Awaitable<void> ProgramCore::startUp() {
  // The window may release the core while this waits for the server.
  const auto keep = shared_from_this();
  if (shutDown_) co_return;
  logLine("🟢 .task modifier called - starting server...");
  serverManager_->mdnsDiscovery = registry_;
  co_await serverManager_->startServer();
  if (shutDown_) co_return;
  logLine("🟢 Starting mDNS discovery...");
  registry_->startDiscovery();
}

Awaitable<void> ProgramCore::activate() {
  const auto keep = shared_from_this();
  if (shutDown_) co_return;
  co_await serverManager_->checkServerStatus();
}

Awaitable<void> ProgramCore::shutdown() {
  if (!shutdownTask_) {
    shutDown_ = true;
    // A task of its own, so that a caller that stops waiting does not stop the shutdown
    // half-way, and a second caller waits for the same one.
    shutdownTask_ = spawnTask(main_, [self = shared_from_this()] { return self->endEverything(); });
  }
  co_await shutdownTask_.ended();
}

Awaitable<void> ProgramCore::endEverything() {
  registry_->stopDiscovery();
  try {
    co_await withTimeout<void>(taskEndLimit, endTasks(),
                               [] { return std::make_exception_ptr(std::runtime_error("tasks still running")); });
  } catch (...) {
    // What has not ended by now is left to the drain below, and then stopped.
  }
  co_await drainBackgroundWork(dnssd_);
}

Awaitable<void> ProgramCore::endTasks() {
  // Neither fails but by the time-out's cancellation.
  co_await asio::experimental::make_parallel_group(asio::co_spawn(main_, serverManager_->shutDown(), asio::deferred),
                                                   asio::co_spawn(main_, registry_->endProbing(), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace tarn
