#pragma once

#include <memory>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Asio.h"

namespace tarn {

// The program without its window: the device registry on the machine's DNS-SD with the
// OCP.1 prober, and the local web server, started and re-activated in the program's
// order. The window and the headless runner drive the same object. Main actor only.
class ProgramCore {
 public:
  // Throws std::runtime_error when DNS-SD cannot be set up at all (a missing daemon is fine).
  static std::shared_ptr<ProgramCore> create(Executor mainExecutor);

  const std::shared_ptr<MDNSServiceDiscovery>& registry() const { return registry_; }
  const std::shared_ptr<APIServerManager>& serverManager() const { return serverManager_; }

  // The start-up sequence: links the registry into the server manager, starts the server
  // and waits for it, then starts discovery.
  Awaitable<void> startUp();
  // The application became active: the server manager's status check.
  Awaitable<void> activate();

 private:
  ProgramCore(std::shared_ptr<MDNSServiceDiscovery> registry, std::shared_ptr<APIServerManager> serverManager);

  std::shared_ptr<MDNSServiceDiscovery> registry_;
  std::shared_ptr<APIServerManager> serverManager_;
};

}  // namespace tarn
