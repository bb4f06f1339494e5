#include "platform/network/AvahiConnection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <stdexcept>

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "platform/network/Endpoint.h"

namespace tarn {
namespace {

// When Avahi cannot even make a client (no system bus), try again after this long.
constexpr std::chrono::milliseconds kClientRetryDelay{2000};

// The connections whose work the current thread runs: its own on a poll thread, and those
// it is closing. A poll thread's handler may close another connection, whose attachments'
// code may in turn release a third.
thread_local std::vector<const AvahiConnection*> connectionsRun;

bool runs(const AvahiConnection* connection) {
  return std::find(connectionsRun.begin(), connectionsRun.end(), connection) != connectionsRun.end();
}

void stopRunning(const AvahiConnection* connection) {
  const auto it = std::find(connectionsRun.rbegin(), connectionsRun.rend(), connection);
  if (it != connectionsRun.rend()) connectionsRun.erase(std::next(it).base());
}

bool isRunning(AvahiClientState state) {
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_COLLISION;
}

}  // namespace

std::shared_ptr<AvahiConnection> AvahiConnection::open() {
  std::shared_ptr<AvahiConnection> connection(new AvahiConnection());
  connection->poll_ = avahi_threaded_poll_new();
  if (connection->poll_ == nullptr) throw std::runtime_error("Avahi: cannot make a poll thread");
  connection->open_ = true;

  const AvahiPoll* api = avahi_threaded_poll_get(connection->poll_);
  connection->reconnectTimeout_ = api->timeout_new(api, nullptr, &AvahiConnection::onReconnect, connection.get());
  connection->postFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (connection->postFd_ >= 0) {
    connection->postWatch_ =
        api->watch_new(api, connection->postFd_, AVAHI_WATCH_IN, &AvahiConnection::onPostedWork, connection.get());
  }
  if (connection->postWatch_ == nullptr) {
    connection->close();
    throw std::runtime_error("Avahi: cannot watch for posted work");
  }
  // The poll thread does not run yet: no lock is needed, and the client's first state
  // report comes on this thread, before anything is attached.
  connection->connect();

  connection->pollStarted_ = true;
  if (avahi_threaded_poll_start(connection->poll_) < 0) {
    connection->pollStarted_ = false;
    connection->close();
    throw std::runtime_error("Avahi: cannot start the poll thread");
  }
  return connection;
}

AvahiConnection::~AvahiConnection() {
  // The owner closes it; this is the fallback for a connection whose owner never did.
  if (open_ && !runsWork()) close();
}

bool AvahiConnection::runsWork() const {
  return runs(this);
}

void AvahiConnection::close() {
  std::lock_guard lock(closeMutex_);
  if (!open_) return;
  if (pollStarted_) avahi_threaded_poll_stop(poll_);
  // From here on this thread has the poll thread's state to itself.
  open_ = false;
  {
    std::lock_guard postLock(postMutex_);
    posting_ = Posting::closing;
  }
  {
    std::lock_guard attachmentLock(attachmentMutex_);
    attachable_ = false;
  }

  // The attachments run user code (a resolution's completion), which may release the
  // last reference to the owner of this connection, or post.
  connectionsRun.push_back(this);
  forEachAttachment([](Attachment* a) { a->connectionClosed(); });
  {
    std::lock_guard attachmentLock(attachmentMutex_);
    attachments_.clear();
  }

  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (postWatch_) api->watch_free(postWatch_);
  if (reconnectTimeout_) api->timeout_free(reconnectTimeout_);
  postWatch_ = nullptr;
  reconnectTimeout_ = nullptr;
  if (postFd_ >= 0) ::close(postFd_);
  postFd_ = -1;
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  avahi_threaded_poll_free(poll_);
  poll_ = nullptr;

  // Only now: posted work may hold the last reference to an attachment, and destroying it
  // may post more.
  for (;;) {
    std::vector<std::function<void()>> unrun;
    {
      std::lock_guard postLock(postMutex_);
      unrun.swap(posted_);
      if (unrun.empty()) {
        posting_ = Posting::closed;
        break;
      }
    }
  }
  stopRunning(this);
}

AvahiClient* AvahiConnection::runningClient() const {
  if (client_ == nullptr || !isRunning(avahi_client_get_state(client_))) return nullptr;
  return client_;
}

std::string AvahiConnection::waitingError() const {
  if (client_ == nullptr) return clientError_;
  switch (avahi_client_get_state(client_)) {
    case AVAHI_CLIENT_CONNECTING:
      // A client waiting for the daemon reports no error of its own.
      return avahi_strerror(AVAHI_ERR_NO_DAEMON);
    case AVAHI_CLIENT_FAILURE: return avahi_strerror(avahi_client_errno(client_));
    default: return {};
  }
}

bool AvahiConnection::attach(Attachment* attachment) {
  std::lock_guard lock(attachmentMutex_);
  if (!attachable_) return false;
  attachments_.insert(attachment);
  return true;
}

void AvahiConnection::detach(Attachment* attachment) {
  std::lock_guard lock(attachmentMutex_);
  attachments_.erase(attachment);
}

bool AvahiConnection::post(std::function<void()> work) {
  {
    std::lock_guard lock(postMutex_);
    switch (posting_) {
      case Posting::open: {
        posted_.push_back(std::move(work));
        const std::uint64_t one = 1;
        // Cannot fail short of the counter's limit, and a counter that high wakes the poll anyway.
        [[maybe_unused]] const auto written = ::write(postFd_, &one, sizeof one);
        return true;
      }
      case Posting::closing:
        // close() destroys it once nothing it closes can still need what `work` holds.
        posted_.push_back(std::move(work));
        return false;
      case Posting::closed: break;
    }
  }
  return false;  // `work` goes here, with no lock held
}

void AvahiConnection::arm(AvahiTimeout* timeout, std::chrono::milliseconds delay) {
  struct timeval when;
  avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
  avahi_threaded_poll_get(poll_)->timeout_update(timeout, &when);
}

template <class F>
void AvahiConnection::forEachAttachment(F f) {
  // An attachment may detach itself or others (a handler dropping a browser) meanwhile,
  // and other threads may attach more.
  std::vector<Attachment*> snapshot;
  {
    std::lock_guard lock(attachmentMutex_);
    snapshot.assign(attachments_.begin(), attachments_.end());
  }
  for (Attachment* attachment : snapshot) {
    bool attached = false;
    {
      std::lock_guard lock(attachmentMutex_);
      attached = attachments_.contains(attachment);
    }
    if (attached) f(attachment);
  }
}

void AvahiConnection::enterPollThread() {
  if (!runs(this)) connectionsRun.push_back(this);
}

void AvahiConnection::onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* self = static_cast<AvahiConnection*>(userdata);
  // The first report of open()'s client comes on the thread that opens it.
  if (self->pollStarted_) self->enterPollThread();
  self->clientStateChanged(client, state);
}

void AvahiConnection::onPostedWork(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
  auto* self = static_cast<AvahiConnection*>(userdata);
  self->enterPollThread();
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(self->postMutex_);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
    work.swap(self->posted_);
  }
  for (auto& w : work) w();
}

void AvahiConnection::onReconnect(AvahiTimeout*, void* userdata) {
  auto* self = static_cast<AvahiConnection*>(userdata);
  self->enterPollThread();
  avahi_threaded_poll_get(self->poll_)->timeout_update(self->reconnectTimeout_, nullptr);
  self->replaceClient();
}

void AvahiConnection::clientStateChanged(AvahiClient* client, AvahiClientState clientState) {
  // The first report comes from inside avahi_client_new, before it returns the client.
  if (client_ == nullptr) client_ = client;
  if (client != client_) return;

  if (isRunning(clientState)) {
    forEachAttachment([client](Attachment* a) { a->clientRunning(client); });
  } else if (clientState == AVAHI_CLIENT_CONNECTING) {
    const std::string error = waitingError();
    forEachAttachment([&error](Attachment* a) { a->clientWaiting(error); });
  } else if (clientState == AVAHI_CLIENT_FAILURE) {
    // The client cannot recover (the daemon went away). It is not freed inside its own
    // callback: the swap happens on the next turn of the poll.
    arm(reconnectTimeout_, std::chrono::milliseconds(0));
  }
}

void AvahiConnection::replaceClient() {
  if (client_ != nullptr) {
    const std::string error = waitingError();
    forEachAttachment([&error](Attachment* a) { a->clientLost(error); });
    avahi_client_free(client_);
    client_ = nullptr;
  }
  connect();
}

void AvahiConnection::connect() {
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one instead of failing.
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                         &AvahiConnection::onClientState, this, &error);
  if (client != nullptr) {
    client_ = client;
    return;
  }
  client_ = nullptr;
  clientError_ = avahi_strerror(error);
  forEachAttachment([this](Attachment* a) { a->clientWaiting(clientError_); });
  arm(reconnectTimeout_, kClientRetryDelay);
}

namespace {
// One key per instance, whether its type and domain are written with a final dot or not.
std::string instanceKey(const std::string& name, const std::string& type, const std::string& domain) {
  std::string key = name;
  key += '\0';
  key += withoutFinalDot(type);
  key += '\0';
  key += withoutFinalDot(domain);
  return key;
}
}  // namespace

void AvahiConnection::rememberAddress(const std::string& name, const std::string& type, const std::string& domain,
                                      boost::asio::ip::tcp::endpoint endpoint) {
  knownAddresses_.insert_or_assign(instanceKey(name, type, domain), endpoint);
}

void AvahiConnection::forgetAddress(const std::string& name, const std::string& type, const std::string& domain) {
  knownAddresses_.erase(instanceKey(name, type, domain));
}

std::optional<boost::asio::ip::tcp::endpoint> AvahiConnection::knownAddress(const std::string& name,
                                                                            const std::string& type,
                                                                            const std::string& domain) const {
  const auto it = knownAddresses_.find(instanceKey(name, type, domain));
  if (it == knownAddresses_.end()) return std::nullopt;
  return it->second;
}

std::optional<boost::asio::ip::address> addressFromAvahi(const AvahiAddress& address, AvahiIfIndex interface) {
  if (address.proto == AVAHI_PROTO_INET) {
    boost::asio::ip::address_v4::bytes_type bytes;
    static_assert(sizeof(bytes) == sizeof(address.data.ipv4.address));
    std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size());  // network order, as bytes_type
    return boost::asio::ip::address_v4(bytes);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    static_assert(sizeof(bytes) == sizeof(address.data.ipv6.address));
    std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
    boost::asio::ip::address_v6 v6(bytes);
    // A link-local address means nothing without the link it was seen on.
    if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<unsigned long>(interface));
    return v6;
  }
  return std::nullopt;
}

}  // namespace tarn
