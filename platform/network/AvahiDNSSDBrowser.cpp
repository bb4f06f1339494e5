#include "platform/network/AvahiDNSSDBrowser.h"

#include <utility>

#include <avahi-common/error.h>

#include "platform/network/AvahiTXTRecord.h"

namespace tarn {

AvahiDNSSDBrowser::AvahiDNSSDBrowser(std::shared_ptr<AvahiConnection> connection, std::string serviceType)
    : connection_(std::move(connection)), serviceType_(std::move(serviceType)) {}

std::shared_ptr<AvahiDNSSDBrowser> AvahiDNSSDBrowser::make(std::shared_ptr<AvahiConnection> connection,
                                                           std::string serviceType) {
  // Deleted on the poll thread, where freeing its Avahi objects may wait on the daemon; or
  // wherever the posted deletion is dropped, once the connection has closed and freed them.
  // Meanwhile its callbacks find no reference left and do nothing.
  struct Deletion {
    explicit Deletion(AvahiDNSSDBrowser* browser) : browser(browser) {}
    Deletion(const Deletion&) = delete;
    Deletion& operator=(const Deletion&) = delete;
    ~Deletion() { delete browser; }
    AvahiDNSSDBrowser* browser;
  };
  auto* browser = new AvahiDNSSDBrowser(std::move(connection), std::move(serviceType));
  return std::shared_ptr<AvahiDNSSDBrowser>(browser, [](AvahiDNSSDBrowser* doomed) {
    const auto connection = doomed->connection_;
    connection->post([deletion = std::make_shared<Deletion>(doomed)] {});
  });
}

AvahiDNSSDBrowser::~AvahiDNSSDBrowser() {
  // On the poll thread; or once the connection closes, which has had this browser free its
  // objects already.
  if (!connection_->isOpen()) return;
  freeAvahiObjects();
  connection_->detach(this);
}

// The replaced handler is destroyed after the mutex is released: its captures may hold
// the last reference to something whose teardown waits for the poll thread, which may be
// waiting for the mutex.
void AvahiDNSSDBrowser::setStateUpdateHandler(StateHandler handler) {
  std::unique_lock lock(handlerMutex_);
  auto replaced = std::exchange(stateHandler_, std::move(handler));
  lock.unlock();
}

void AvahiDNSSDBrowser::setBrowseResultsChangedHandler(ResultsHandler handler) {
  std::unique_lock lock(handlerMutex_);
  auto replaced = std::exchange(resultsHandler_, std::move(handler));
  lock.unlock();
}

void AvahiDNSSDBrowser::start() {
  const bool posted = connection_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startOnPollThread();
  });
  if (!posted) {  // the connection has closed: there is nothing to browse with
    report({BrowserState::Kind::setup, {}});
    report({BrowserState::Kind::failed, avahi_strerror(AVAHI_ERR_BAD_STATE)});
  }
}

void AvahiDNSSDBrowser::cancel() {
  report({BrowserState::Kind::cancelled, {}});
  connection_->post([weak = weak_from_this()] {
    // A browser gone meanwhile frees its objects as it goes.
    if (auto self = weak.lock()) self->cancelOnPollThread();
  });
}

void AvahiDNSSDBrowser::startOnPollThread() {
  if (phase_ != Phase::idle) return;
  {
    std::lock_guard lock(handlerMutex_);
    if (cancelled_) return;
  }
  phase_ = Phase::browsing;
  connection_->attach(this);
  report({BrowserState::Kind::setup, {}});
  if (AvahiClient* client = connection_->runningClient()) {
    browse(client);
  } else {
    report({BrowserState::Kind::waiting, connection_->waitingError()});
  }
}

void AvahiDNSSDBrowser::cancelOnPollThread() {
  freeAvahiObjects();
  instances_.clear();
  phase_ = Phase::cancelled;
}

// These run handlers, which may drop the last reference: each holds one meanwhile. None
// left means the browser's deletion is on its way to the poll thread; it frees what is
// left then.
void AvahiDNSSDBrowser::clientRunning(AvahiClient* client) {
  const auto keep = weak_from_this().lock();
  if (keep && phase_ == Phase::browsing && avahiBrowser_ == nullptr) browse(client);
}

void AvahiDNSSDBrowser::clientWaiting(const std::string& error) {
  const auto keep = weak_from_this().lock();
  if (keep && phase_ == Phase::browsing && avahiBrowser_ == nullptr) report({BrowserState::Kind::waiting, error});
}

void AvahiDNSSDBrowser::clientLost(const std::string& error) {
  const auto keep = weak_from_this().lock();
  if (!keep) {
    freeAvahiObjects();  // the client frees them next: the destructor must not
    return;
  }
  if (phase_ != Phase::browsing) return;
  // The daemon's view is gone with it; what is still there comes back as added.
  forgetEverything();
  report({BrowserState::Kind::waiting, error});
}

void AvahiDNSSDBrowser::connectionClosed() {
  freeAvahiObjects();
  instances_.clear();
}

void AvahiDNSSDBrowser::browse(AvahiClient* client) {
  avahiBrowser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType_.c_str(), nullptr,
                                            static_cast<AvahiLookupFlags>(0), &AvahiDNSSDBrowser::onBrowseEvent, this);
  if (avahiBrowser_ == nullptr) {
    fail(avahi_strerror(avahi_client_errno(client)));
    return;
  }
  report({BrowserState::Kind::ready, {}});
}

void AvahiDNSSDBrowser::fail(const std::string& error) {
  forgetEverything();
  phase_ = Phase::failed;
  report({BrowserState::Kind::failed, error});
}

void AvahiDNSSDBrowser::forgetEverything() {
  if (connection_->isOpen()) freeAvahiObjects();
  auto removals = instances_.clear();
  if (!removals.empty()) deliver(std::move(removals));
}

void AvahiDNSSDBrowser::freeAvahiObjects() {
  for (auto& [instance, r] : resolvers_) {
    connection_->forgetAddress(instance.name, instance.type, instance.domain);
    avahi_service_resolver_free(r->resolver);
  }
  resolvers_.clear();
  if (avahiBrowser_ != nullptr) avahi_service_browser_free(avahiBrowser_);
  avahiBrowser_ = nullptr;
}

void AvahiDNSSDBrowser::onBrowseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                      AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                      AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<AvahiDNSSDBrowser*>(userdata);
  self->connection_->enterPollThread();
  // A handler may drop the last reference: the browser then goes once this returns. None
  // left: its deletion is queued for the poll thread, to free what reports here.
  const auto keep = self->weak_from_this().lock();
  if (!keep) return;
  switch (event) {
    case AVAHI_BROWSER_NEW: self->instanceSighted({name, type, domain}, {interface, protocol}); break;
    case AVAHI_BROWSER_REMOVE: self->instanceUnsighted({name, type, domain}, {interface, protocol}); break;
    case AVAHI_BROWSER_FAILURE:
      self->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW: break;
  }
}

void AvahiDNSSDBrowser::instanceSighted(const ServiceInstanceTable::Instance& instance,
                                        ServiceInstanceTable::Sighting sighting) {
  if (!instances_.addSighting(instance, sighting)) return;
  AvahiClient* client = connection_->runningClient();
  if (client == nullptr) return;
  // One resolver per instance, on every interface, kept while the instance is seen: it
  // reports again whenever the TXT record or the address changes. The address it finds is
  // remembered for connecting to the instance.
  auto r = std::make_unique<Resolver>(Resolver{this, instance});
  r->resolver =
      avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, instance.name.c_str(),
                                 instance.type.c_str(), instance.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                 static_cast<AvahiLookupFlags>(0), &AvahiDNSSDBrowser::onResolveEvent, r.get());
  // Without a resolver the instance stays without a TXT record, so without a result.
  if (r->resolver != nullptr) resolvers_.emplace(instance, std::move(r));
}

void AvahiDNSSDBrowser::instanceUnsighted(const ServiceInstanceTable::Instance& instance,
                                          ServiceInstanceTable::Sighting sighting) {
  auto removal = instances_.removeSighting(instance, sighting);
  if (removal.instanceGone) {
    connection_->forgetAddress(instance.name, instance.type, instance.domain);
    if (const auto it = resolvers_.find(instance); it != resolvers_.end()) {
      avahi_service_resolver_free(it->second->resolver);
      resolvers_.erase(it);
    }
  }
  if (removal.change) deliver({std::move(*removal.change)});
}

void AvahiDNSSDBrowser::onResolveEvent(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                                       AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                       const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                       AvahiLookupResultFlags, void* userdata) {
  auto* r = static_cast<Resolver*>(userdata);
  AvahiDNSSDBrowser* self = r->browser;
  self->connection_->enterPollThread();
  const auto keep = self->weak_from_this().lock();
  if (!keep) return;
  // A failure (a time-out) is not the instance's end: the browser says when it leaves, and
  // the resolver reports again when the records come back.
  if (event != AVAHI_RESOLVER_FOUND) return;
  if (address != nullptr) {
    if (const auto ip = addressFromAvahi(*address, interface)) {
      const auto& instance = r->instance;
      self->connection_->rememberAddress(instance.name, instance.type, instance.domain, {*ip, port});
    }
  }
  if (auto change = self->instances_.setTXTRecord(r->instance, txtRecordFromAvahi(txt))) {
    self->deliver({std::move(*change)});
  }
}

void AvahiDNSSDBrowser::report(BrowserState state) {
  std::lock_guard lock(handlerMutex_);
  if (cancelled_ || reportedState_ == state) return;
  cancelled_ = state.kind == BrowserState::Kind::cancelled;
  reportedState_ = state;
  // A copy: the handler may replace itself while it runs.
  if (auto handler = stateHandler_) handler(std::move(state));
}

void AvahiDNSSDBrowser::deliver(std::vector<BrowseResultChange> changes) {
  std::lock_guard lock(handlerMutex_);
  if (cancelled_) return;
  if (auto handler = resultsHandler_) handler(std::move(changes), instances_.resultCount());
}

}  // namespace tarn
