#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Asio.h"
#include "platform/runtime/Task.h"

namespace tarn {

class AvahiDNSSD;

// The program without its window: the device registry on the machine's DNS-SD with the
// OCP.1 prober, and the local web server, started and re-activated in the program's
// order. The window and the headless runner drive the same object. Main actor only.
class ProgramCore : public std::enable_shared_from_this<ProgramCore> {
 public:
  // How long shutdown waits for the probe and server tasks to end. A cancelled probe may
  // still finish its current network step, and each of those has a limit well within it.
  static constexpr std::chrono::seconds taskEndLimit{10};

  // Throws std::runtime_error when DNS-SD cannot be set up at all (a missing daemon is fine).
  static std::shared_ptr<ProgramCore> create(Executor mainExecutor);
  // The same core on the discovery seams given (the tests' fake browsers and prober)
  // instead of the machine's DNS-SD; `resources` as APIServerManager takes it.
  static std::shared_ptr<ProgramCore> create(DiscoveryEnvironment environment, std::filesystem::path resources = {});

  const std::shared_ptr<MDNSServiceDiscovery>& registry() const { return registry_; }
  const std::shared_ptr<APIServerManager>& serverManager() const { return serverManager_; }

  // The start-up sequence: links the registry into the server manager, starts the server
  // and waits for it, then starts discovery.
  Awaitable<void> startUp();
  // The application became active: the server manager's status check.
  Awaitable<void> activate();

  // Ends the program's work, on the main actor. Once it returns: discovery has stopped and
  // every probe task has ended, the server's task has ended and its port is free, DNS-SD is
  // closed, and the background threads (the pool and the server's connection loops) have
  // finished their work and ended; work that had not drained within backgroundDrainLimit
  // was stopped instead and stays undone. Nothing left then posts to the main executor.
  // Start-up and activation tasks still under way end at their next step without starting
  // anything or logging more; later calls of startUp and activate do nothing. Calling it
  // again, also while it runs, returns once the first call's work is done.
  Awaitable<void> shutdown();
  bool isShutDown() const { return shutDown_; }

 private:
  ProgramCore(Executor mainExecutor, std::shared_ptr<MDNSServiceDiscovery> registry,
              std::shared_ptr<APIServerManager> serverManager, std::shared_ptr<AvahiDNSSD> dnssd);

  Awaitable<void> endEverything();
  Awaitable<void> endTasks();

  Executor main_;
  std::shared_ptr<MDNSServiceDiscovery> registry_;
  std::shared_ptr<APIServerManager> serverManager_;
  std::shared_ptr<AvahiDNSSD> dnssd_;  // null on the tests' seams
  bool shutDown_ = false;
  Task shutdownTask_;
};

}  // namespace tarn
