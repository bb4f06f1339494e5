#pragma once

#include <memory>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Asio.h"

namespace tarn {

// The program without its window: the device registry on the machine's DNS-SD and the
// OCP.1 prober, started and re-activated in the program's order. The window and the
// headless runner drive the same object. Used on the main actor only.
class ProgramCore {
 public:
  // Throws std::runtime_error when DNS-SD cannot be set up at all (a missing daemon is fine).
  static std::shared_ptr<ProgramCore> create(Executor mainExecutor);

  const std::shared_ptr<MDNSServiceDiscovery>& registry() const { return registry_; }

  // The start-up sequence: links the registry, then starts discovery.
  Awaitable<void> startUp();
  // The application became active: restarts discovery once the registry is linked.
  Awaitable<void> activate();

 private:
  explicit ProgramCore(std::shared_ptr<MDNSServiceDiscovery> registry);

  std::shared_ptr<MDNSServiceDiscovery> registry_;
  std::weak_ptr<MDNSServiceDiscovery> linkedRegistry_;  // set by the start-up sequence
};

}  // namespace tarn
