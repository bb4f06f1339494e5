#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <avahi-client/lookup.h>

#include "platform/network/AvahiConnection.h"
#include "platform/network/AvahiDNSSD.h"
#include "platform/network/Endpoint.h"

namespace tarn {

// One AvahiDNSSD::resolveService: a resolver freed after its first answer. It keeps itself
// alive until it completes or is cancelled. Its Avahi work happens on the poll thread;
// start() and cancel() only hand it over.
class AvahiServiceResolution final : public std::enable_shared_from_this<AvahiServiceResolution>,
                                     private AvahiConnection::Attachment {
 public:
  using Done = std::function<void(AvahiDNSSD::Resolution)>;

  static std::shared_ptr<AvahiServiceResolution> start(std::shared_ptr<AvahiConnection> connection,
                                                       const Endpoint::Service& service, Done done);
  // From any thread. Waits for a `done` that is running; afterwards `done` is not called.
  void cancel();

  // Public for make_shared only: use start().
  AvahiServiceResolution(std::shared_ptr<AvahiConnection> connection, Done done);

 private:
  void clientRunning(AvahiClient*) override {}
  void clientWaiting(const std::string&) override {}
  void clientLost(const std::string& error) override;
  void connectionClosed() override;

  static void onResolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                             const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                             AvahiLookupResultFlags flags, void* userdata);

  bool pending();
  void resolve(const Endpoint::Service& service);
  void failSoon(std::string error);
  // Frees the resolver and lets go; then hands `resolution` to `done`, if still set.
  void finish(AvahiDNSSD::Resolution resolution);

  const std::shared_ptr<AvahiConnection> connection_;

  // Taken while `done` runs, so that cancel() waits for it; a `done` may cancel itself.
  std::recursive_mutex doneMutex_;
  Done done_;  // guarded by doneMutex_; empty once completed or cancelled

  // On the poll thread (or in close()):
  bool begun_ = false;
  AvahiServiceResolver* resolver_ = nullptr;
  std::shared_ptr<AvahiServiceResolution> self_;  // while attached
};

}  // namespace tarn
