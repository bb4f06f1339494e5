#include "platform/network/AvahiServiceResolution.h"

#include <net/if.h>

#include <cstring>
#include <optional>

#include <avahi-common/error.h>

namespace tarn {

AvahiServiceResolution::AvahiServiceResolution(std::shared_ptr<AvahiConnection> connection, Done done)
    : connection_(std::move(connection)), done_(std::move(done)) {}

std::shared_ptr<AvahiServiceResolution> AvahiServiceResolution::start(std::shared_ptr<AvahiConnection> connection,
                                                                      const Endpoint::Service& service, Done done) {
  auto resolution = std::make_shared<AvahiServiceResolution>(connection, std::move(done));
  // Attached at once, so a connection that closes before the poll thread gets to it still
  // answers it.
  resolution->self_ = resolution;
  if (!connection->attach(resolution.get())) {
    resolution->self_.reset();
    return resolution;  // the owner is gone: nothing will answer
  }
  // Refused only while the connection closes, which answers it then.
  connection->post([resolution, service] {
    resolution->begun_ = true;
    if (resolution->pending()) resolution->resolve(service);
  });
  return resolution;
}

bool AvahiServiceResolution::pending() {
  std::lock_guard lock(doneMutex_);
  return static_cast<bool>(done_);
}

void AvahiServiceResolution::resolve(const Endpoint::Service& service) {
  AvahiClient* client = connection_->runningClient();
  if (client == nullptr) {
    failSoon(connection_->waitingError());
    return;
  }
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  if (service.interfaceName) {
    const unsigned index = if_nametoindex(service.interfaceName->c_str());
    if (index == 0) {
      failSoon(avahi_strerror(AVAHI_ERR_INVALID_INTERFACE));
      return;
    }
    interface = static_cast<AvahiIfIndex>(index);
  }
  if (interface == AVAHI_IF_UNSPEC) {
    // A browser resolves this instance already: take the address it has seen.
    if (auto known = connection_->knownAddress(service.name, service.type, service.domain)) {
      connection_->post([self = shared_from_this(), endpoint = *known] { self->finish({{endpoint}, {}}); });
      return;
    }
  }
  resolver_ = avahi_service_resolver_new(
      client, interface, AVAHI_PROTO_UNSPEC, service.name.c_str(), service.type.c_str(), service.domain.c_str(),
      AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &AvahiServiceResolution::onResolveEvent, this);
  if (resolver_ == nullptr) failSoon(avahi_strerror(avahi_client_errno(client)));
}

void AvahiServiceResolution::failSoon(std::string error) {
  // On a later turn of the poll thread, like every other answer.
  connection_->post([self = shared_from_this(), error = std::move(error)] { self->finish({{}, error}); });
}

void AvahiServiceResolution::cancel() {
  Done cancelled;  // destroyed unlocked: it may hold the last reference to the owner
  {
    std::lock_guard lock(doneMutex_);
    if (!done_) return;
    cancelled = std::exchange(done_, nullptr);
  }
  // The resolver goes on the poll thread; a connection closing meanwhile frees it itself.
  connection_->post([self = shared_from_this()] { self->finish({}); });
}

void AvahiServiceResolution::clientLost(const std::string& error) {
  // Not begun yet, it finds out for itself whether a client runs.
  if (begun_) finish({{}, error});
}

void AvahiServiceResolution::connectionClosed() {
  finish({{}, avahi_strerror(AVAHI_ERR_DISCONNECTED)});
}

void AvahiServiceResolution::onResolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                            AvahiResolverEvent event, const char*, const char*, const char*,
                                            const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                                            AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<AvahiServiceResolution*>(userdata);
  self->connection_->enterPollThread();
  if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
    if (const auto ip = addressFromAvahi(*address, interface)) {
      self->finish({{boost::asio::ip::tcp::endpoint(*ip, port)}, {}});
      return;
    }
    self->finish({{}, avahi_strerror(AVAHI_ERR_INVALID_ADDRESS)});
    return;
  }
  self->finish({{}, avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver)))});
}

void AvahiServiceResolution::finish(AvahiDNSSD::Resolution resolution) {
  // `done` may hold the last other reference: keep this alive until it has returned.
  const auto self = std::move(self_);
  if (resolver_ != nullptr) avahi_service_resolver_free(resolver_);
  resolver_ = nullptr;
  connection_->detach(this);

  Done done;  // destroyed unlocked, after it has run
  std::lock_guard lock(doneMutex_);
  if (!done_) return;
  done = std::exchange(done_, nullptr);
  done(std::move(resolution));
}

}  // namespace tarn
