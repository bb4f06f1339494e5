#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <avahi-client/lookup.h>

#include "platform/network/AvahiConnection.h"
#include "platform/network/ServiceBrowser.h"
#include "platform/network/ServiceInstanceTable.h"

namespace tarn {

// Browses one service type in the default domain on an AvahiConnection. An instance's
// TXT record comes from a resolver kept alive while the instance is seen, so a changed
// record arrives as a change of its result. When the client is lost every result is
// removed and the browser waits; it browses again, by itself, once a client runs.
//
// Every call to Avahi waits on the daemon, for as long as D-Bus lets it (25 s) when the
// daemon does not answer. So none happens on the caller's thread: start() and cancel()
// hand their Avahi work to the poll thread and return at once, and the browser's objects
// are freed there too, after its last reference has gone.
//
// Handlers run serialised: on the poll thread, or, for the `cancelled` that cancel()
// reports, on the caller's thread. After cancel() nothing else is reported. A handler may
// call the browser back, and may drop the last reference to it.
class AvahiDNSSDBrowser final : public ServiceBrowser,
                                public std::enable_shared_from_this<AvahiDNSSDBrowser>,
                                private AvahiConnection::Attachment {
 public:
  static std::shared_ptr<AvahiDNSSDBrowser> make(std::shared_ptr<AvahiConnection> connection, std::string serviceType);
  ~AvahiDNSSDBrowser() override;
  AvahiDNSSDBrowser(const AvahiDNSSDBrowser&) = delete;
  AvahiDNSSDBrowser& operator=(const AvahiDNSSDBrowser&) = delete;

  void setStateUpdateHandler(StateHandler handler) override;
  void setBrowseResultsChangedHandler(ResultsHandler handler) override;
  void start() override;
  void cancel() override;

 private:
  AvahiDNSSDBrowser(std::shared_ptr<AvahiConnection> connection, std::string serviceType);

  enum class Phase { idle, browsing, failed, cancelled };
  struct Resolver {
    AvahiDNSSDBrowser* browser;
    ServiceInstanceTable::Instance instance;
    AvahiServiceResolver* resolver = nullptr;
  };

  void clientRunning(AvahiClient* client) override;
  void clientWaiting(const std::string& error) override;
  void clientLost(const std::string& error) override;
  void connectionClosed() override;

  static void onBrowseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                            AvahiLookupResultFlags flags, void* userdata);
  static void onResolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                             const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                             AvahiLookupResultFlags flags, void* userdata);

  void startOnPollThread();
  void cancelOnPollThread();
  void browse(AvahiClient* client);
  void fail(const std::string& error);
  void forgetEverything();
  void instanceSighted(const ServiceInstanceTable::Instance& instance, ServiceInstanceTable::Sighting sighting);
  void instanceUnsighted(const ServiceInstanceTable::Instance& instance, ServiceInstanceTable::Sighting sighting);
  void freeAvahiObjects();
  void report(BrowserState state);
  void deliver(std::vector<BrowseResultChange> changes);

  const std::shared_ptr<AvahiConnection> connection_;
  const std::string serviceType_;

  // On the poll thread:
  Phase phase_ = Phase::idle;
  AvahiServiceBrowser* avahiBrowser_ = nullptr;
  std::map<ServiceInstanceTable::Instance, std::unique_ptr<Resolver>> resolvers_;
  ServiceInstanceTable instances_;

  // A handler may set or clear handlers itself: the mutex is recursive.
  std::recursive_mutex handlerMutex_;
  StateHandler stateHandler_;                  // guarded by handlerMutex_
  ResultsHandler resultsHandler_;              // guarded by handlerMutex_
  std::optional<BrowserState> reportedState_;  // guarded by handlerMutex_
  bool cancelled_ = false;                     // guarded by handlerMutex_: nothing is reported after
};

}  // namespace tarn
