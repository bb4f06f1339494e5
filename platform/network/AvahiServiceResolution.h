#pragma once

#include <functional>
#include <memory>

#include <avahi-client/lookup.h>

#include "platform/network/AvahiConnection.h"
#include "platform/network/AvahiDNSSD.h"
#include "platform/network/Endpoint.h"

namespace tarn {

// One AvahiDNSSD::resolveService: a resolver freed after its first answer. It keeps itself
// alive until it completes or is cancelled.
class AvahiServiceResolution final : public std::enable_shared_from_this<AvahiServiceResolution>,
                                     private AvahiConnection::Attachment {
 public:
  using Done = std::function<void(AvahiDNSSD::Resolution)>;

  static std::shared_ptr<AvahiServiceResolution> start(std::shared_ptr<AvahiConnection> connection,
                                                       const Endpoint::Service& service, Done done);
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

  void resolve(const Endpoint::Service& service);
  void failSoon(std::string error);
  void finish(AvahiDNSSD::Resolution resolution);
  void freeResolver();

  const std::shared_ptr<AvahiConnection> connection_;

  // Under the connection's use:
  Done done_;  // empty once completed or cancelled
  AvahiServiceResolver* resolver_ = nullptr;
  std::shared_ptr<AvahiServiceResolution> self_;  // while pending
};

}  // namespace tarn
