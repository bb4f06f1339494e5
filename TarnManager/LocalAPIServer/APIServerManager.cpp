#include "APIServerManager.h"

#include <boost/asio/experimental/parallel_group.hpp>

#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/ErrorText.h"
#include "platform/runtime/Log.h"

namespace tarn {

std::shared_ptr<APIServerManager> APIServerManager::create(Executor mainExecutor, std::filesystem::path resources) {
  return std::shared_ptr<APIServerManager>(new APIServerManager(std::move(mainExecutor), std::move(resources)));
}

APIServerManager::APIServerManager(Executor mainExecutor, std::filesystem::path resources)
    : main_(std::move(mainExecutor)), resources_(std::move(resources)) {}

APIServerManager::~APIServerManager() {
  // After a shutdown the background pool has been joined for good: a shutdown that ran out
  // of time left the server to it, and nothing may start the pool again now.
  if (!server_ || isShutDown_) return;
  // Neither waited for nor cancelled: the HTTP server is read on the main actor, then
  // asked to stop without a grace period.
  auto stopTask = [](std::shared_ptr<LocalAPIServer> local, Executor main) -> Awaitable<void> {
    auto http = co_await runOn(main, [local] { return local->server; });
    if (http) co_await http->stop(0);
  };
  asio::co_spawn(backgroundPool().get_executor(), stopTask(server_, main_), asio::detached);
}

Awaitable<void> APIServerManager::startServer() {
  const auto keep = shared_from_this();  // the waits below take seconds
  if (isShutDown_) co_return;
  if (isServerRunning_) {
    logLine("⚠️ Server already running, skipping start");
    co_return;
  }
  auto registry = mdnsDiscovery.lock();
  if (!registry) {
    logLine("❌ Cannot start server without mDNS discovery");
    co_return;
  }
  logLine("🔵 Starting server initialization...");
  auto local = LocalAPIServer::create(main_, registry, resources_);
  registry.reset();
  if (configureServer) configureServer(*local);
  server_ = local;
  isServerRunning_ = true;
  serverTask_ =
      spawnTask(asio::make_strand(backgroundPool().get_executor()), runServerTask(local, weak_from_this(), main_));
  logLine("🔵 Waiting for server to listen...");
  try {
    co_await waitUntilListening(local);
  } catch (const std::exception& e) {
    if (isShutDown_) co_return;
    logLine("❌ Server failed to start: " + errorMessage(e));
    logLine("❌ Error type: " + errorTypeName(e));
    co_return;
  }
  // The program may have ended just as the server began to listen.
  if (isShutDown_) co_return;
  logLine("🔵 Server is listening!");
  publishServerURL(*local);
}

Awaitable<void> APIServerManager::waitUntilListening(std::shared_ptr<LocalAPIServer> local) {
  if (isShutDown_) std::rethrow_exception(makeCancellationError());
  if (!shutDownSignal_) {
    shutDownSignal_ = std::make_shared<asio::steady_timer>(main_, asio::steady_timer::time_point::max());
  }
  const auto signal = shutDownSignal_;
  auto [order, waitError, signalError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(main_, followUntilListening(std::move(local)), asio::deferred),
          signal->async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0) std::rethrow_exception(makeCancellationError());
  if (waitError) std::rethrow_exception(waitError);
}

Awaitable<void> APIServerManager::followUntilListening(std::shared_ptr<LocalAPIServer> local) {
  while (!local->server) co_await sleepFor(pollInterval);
  for (auto current = local->server;;) {
    try {
      co_await current->waitUntilListening(listenTimeout);
      co_return;
    } catch (const http::TimeoutError&) {
      // The port search gave up that port: follow it to the server it holds now.
      if (local->server == current) throw;
      current = local->server;
    }
  }
}

void APIServerManager::publishServerURL(const LocalAPIServer& local) {
  serverURL.set("http://127.0.0.1:" + std::to_string(local.port));
  logLine("✅ Server ready at " + **serverURL);
}

Awaitable<void> APIServerManager::runServerTask(std::shared_ptr<LocalAPIServer> local,
                                                std::weak_ptr<APIServerManager> manager, Executor main) {
  logLine("🔵 Background task: calling server.start()...");
  std::string error;
  try {
    co_await awaitOn(main, local->start());
    logLine("🔵 Server.start() returned unexpectedly");
    co_return;
  } catch (const std::exception& e) {
    error = errorMessage(e);
  }
  // Only the program's end cancels this task: it asked for the end and needs no word of it.
  if (co_await isTaskCancelled()) co_return;
  logLine("❌ Background server error: " + error);
  co_await runOn(main, [manager] {
    if (auto self = manager.lock()) self->isServerRunning_ = false;
  });
}

Awaitable<void> APIServerManager::shutDown() {
  const auto keep = shared_from_this();
  if (!isShutDown_) {
    isShutDown_ = true;
    if (shutDownSignal_) shutDownSignal_->cancel();
    serverTask_.cancel();
  }
  co_await serverTask_.ended();
  // Released here, on the main actor, with nothing left serving: the destructor then has
  // nothing to stop.
  server_.reset();
  isServerRunning_ = false;
}

Awaitable<void> APIServerManager::checkServerStatus() {
  const auto keep = shared_from_this();
  logLine("🔄 App became active - checking server status...");
  logLine("🔄 Restarting mDNS discovery...");
  if (auto registry = mdnsDiscovery.lock()) registry->restartDiscovery();
  if (isServerRunning_) {
    logLine("✅ Server still running, no action needed");
    co_return;
  }
  logLine("🔄 Server not running, restarting...");
  serverURL.set(std::nullopt);
  co_await startServer();
}

}  // namespace tarn
