#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/network/Endpoint.h"
#include "platform/network/ServiceBrowser.h"
#include "platform/network/TCPConnection.h"

namespace tarn {

class AvahiConnection;
class AvahiServiceResolution;

// DNS-SD through the machine's avahi-daemon: one Avahi client on one AvahiThreadedPoll
// thread, which is the serial queue of every browser and resolution made here. A missing
// daemon, or one that restarts, makes browsers wait (with Avahi's reason) rather than
// fail; they browse again by themselves once the daemon is back.
//
// Release the last reference from a thread of your own rather than from a handler or a
// resolution's `done`: the poll thread cannot stop itself, so that teardown is handed to a
// short-lived thread of its own.
class AvahiDNSSD : public std::enable_shared_from_this<AvahiDNSSD> {
 public:
  struct Resolution {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // empty on error
    std::string error;                                      // Avahi's text; empty on success
  };

  // Cancels a resolution. Copies cancel the same one; dropping a handle cancels nothing.
  class ResolveHandle {
   public:
    ResolveHandle() = default;
    // From any thread, any number of times; afterwards `done` is never called.
    void cancel();

   private:
    friend class AvahiDNSSD;
    explicit ResolveHandle(std::shared_ptr<AvahiServiceResolution> resolution);
    std::shared_ptr<AvahiServiceResolution> resolution_;
  };

  // Throws std::runtime_error when Avahi cannot start its poll thread (no daemon is fine).
  static std::shared_ptr<AvahiDNSSD> create();
  // Stops the poll thread and frees every Avahi object. Browsers still held elsewhere go
  // inert (cancel() still reports cancelled); pending resolutions complete with an error.
  ~AvahiDNSSD();
  // What the destructor does, now, for an owner that is not the last: afterwards browsers
  // are inert and pending resolutions have completed with an error. Blocks until the poll
  // thread has ended, so call it off threads that must not wait; from a handler or a
  // resolution's `done` it only starts the close. Idempotent.
  void close();
  AvahiDNSSD(const AvahiDNSSD&) = delete;
  AvahiDNSSD& operator=(const AvahiDNSSD&) = delete;

  // A browser of `serviceType` (e.g. "_oca._tcp.") in the default domain. It does not
  // keep this object alive.
  std::shared_ptr<ServiceBrowser> makeBrowser(const std::string& serviceType);
  // makeBrowser, holding this object alive as long as the factory lives.
  ServiceBrowserFactory browserFactory();

  // Resolves one service instance to an address (IPv4 or IPv6, with its port; an IPv6
  // link-local address with its interface as scope), once. `done` runs exactly once on the
  // poll thread, unless the handle is cancelled first (then never). Without a running
  // client it fails at once (still on the poll thread) with Avahi's reason.
  ResolveHandle resolveService(const Endpoint::Service& service, std::function<void(Resolution)> done);
  // resolveService for TCP connections to DNS-SD services. It holds this object weakly:
  // once it is gone, a resolution fails at once.
  TCPConnection::ServiceResolver serviceResolver();

 private:
  explicit AvahiDNSSD(std::shared_ptr<AvahiConnection> connection);

  std::shared_ptr<AvahiConnection> connection_;
};

}  // namespace tarn
