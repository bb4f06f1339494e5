/*
 * Puts DNS-SD on one shared AvahiConnection, opened in create(): browsers and resolutions are made
 * on it, and close(), also run by the destructor, shuts it down on a thread that can wait for the
 * poll thread to stop.
 */
#include "platform/network/AvahiDNSSD.h"

#include <thread>

#include "platform/network/AvahiConnection.h"
#include "platform/network/AvahiDNSSDBrowser.h"
#include "platform/network/AvahiServiceResolution.h"

namespace tarn {

AvahiDNSSD::ResolveHandle::ResolveHandle(std::shared_ptr<AvahiServiceResolution> resolution)
    : resolution_(std::move(resolution)) {}

void AvahiDNSSD::ResolveHandle::cancel() {
  // A default-constructed handle holds no resolution, so cancelling it does nothing.
  if (resolution_) resolution_->cancel();
}

std::shared_ptr<AvahiDNSSD> AvahiDNSSD::create() {
  return std::shared_ptr<AvahiDNSSD>(new AvahiDNSSD(AvahiConnection::open()));
}

AvahiDNSSD::AvahiDNSSD(std::shared_ptr<AvahiConnection> connection) : connection_(std::move(connection)) {}

AvahiDNSSD::~AvahiDNSSD() {
  close();
}

void AvahiDNSSD::close() {
  if (connection_->runsWork()) {
    // Released on the poll thread, or by code that closing the connection runs: stopping
    // the poll from here would wait for this very thread.
    std::thread([connection = connection_] { connection->close(); }).detach();
  } else {
    connection_->close();
  }
}

std::shared_ptr<ServiceBrowser> AvahiDNSSD::makeBrowser(const std::string& serviceType) {
  return AvahiDNSSDBrowser::make(connection_, serviceType);
}

ServiceBrowserFactory AvahiDNSSD::browserFactory() {
  // The strong capture keeps this object, and so its connection, alive while the factory exists.
  return [self = shared_from_this()](const std::string& serviceType) { return self->makeBrowser(serviceType); };
}

AvahiDNSSD::ResolveHandle AvahiDNSSD::resolveService(const Endpoint::Service& service,
                                                     std::function<void(Resolution)> done) {
  return ResolveHandle(AvahiServiceResolution::start(connection_, service, std::move(done)));
}

TCPConnection::ServiceResolver AvahiDNSSD::serviceResolver() {
  return [weak = weak_from_this()](const Endpoint::Service& service,
                                   TCPConnection::ServiceResolution done) -> std::function<void()> {
    auto self = weak.lock();
    // Once this object is gone, `done` runs at once, and the returned empty function cancels
    // nothing.
    if (!self) {
      done({}, "DNS-SD is not available");
      return {};
    }
    auto handle = self->resolveService(service, [done = std::move(done)](Resolution resolution) {
      done(std::move(resolution.endpoints), std::move(resolution.error));
    });
    // The handle is copied into the canceller; `mutable` lets it call the non-const cancel().
    return [handle]() mutable { handle.cancel(); };
  };
}

}  // namespace tarn
