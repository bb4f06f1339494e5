#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/address.h>
#include <avahi-common/thread-watch.h>
#include <boost/asio/ip/tcp.hpp>

namespace tarn {

// One Avahi client and the AvahiThreadedPoll thread it runs on. A client whose daemon
// goes away has failed for good, so it is replaced by a new one that waits for the
// daemon; whatever holds Avahi objects of the client is attached here, to drop them and
// make them again.
//
// Avahi is not thread-safe, and a call to it may wait on the daemon. So the poll thread
// owns every Avahi object and the state of everything attached: other threads hand it
// their work with post(). Only open(), before the poll thread starts, and close(), after
// it has stopped, touch that state from another thread.
class AvahiConnection {
 public:
  // Holds Avahi objects of this connection's client. Called on the poll thread.
  class Attachment {
   public:
    // The client can browse and resolve (again).
    virtual void clientRunning(AvahiClient* client) = 0;
    // There is no running client; `error` says why.
    virtual void clientWaiting(const std::string& error) = 0;
    // The client failed and is about to be freed: drop what was made with it.
    virtual void clientLost(const std::string& error) = 0;
    // The connection closes for good (on the thread closing it, the poll thread having
    // stopped): free every Avahi object; nothing is called after this.
    virtual void connectionClosed() = 0;

   protected:
    ~Attachment() = default;
  };

  // Starts the poll thread with a client on it. Throws std::runtime_error when Avahi
  // cannot make or start the poll.
  static std::shared_ptr<AvahiConnection> open();
  ~AvahiConnection();
  AvahiConnection(const AvahiConnection&) = delete;
  AvahiConnection& operator=(const AvahiConnection&) = delete;

  // Stops the poll thread, closes every attachment and frees all Avahi objects. Not from
  // a thread that runs the connection's work (see runsWork()); idempotent.
  void close();
  // Whether the current thread runs this connection's work: it is the poll thread, or it
  // is closing the connection.
  bool runsWork() const;

  // The rest, but for attach() and post(), on the poll thread (or in close()).
  bool isOpen() const { return open_; }
  // The client, while it can browse and resolve; null otherwise.
  AvahiClient* runningClient() const;
  // Why there is no running client, as Avahi words it.
  std::string waitingError() const;
  // From any thread. Returns false, attaching nothing, once the connection is closing.
  bool attach(Attachment* attachment);
  void detach(Attachment* attachment);

  // Runs `work` on the poll thread soon. Any thread may post without waiting for the poll
  // thread, which may be stuck in a blocking call to the daemon. Once the connection is
  // closing it returns false and `work` is destroyed unrun: by close(), after the
  // attachments are closed, or here once close() has finished. Work still queued then is
  // destroyed unrun by close() too.
  bool post(std::function<void()> work);

  // The addresses that browsers' resolvers keep seeing, by service instance: connecting to
  // a browsed service then needs no second resolver.
  void rememberAddress(const std::string& name, const std::string& type, const std::string& domain,
                       boost::asio::ip::tcp::endpoint endpoint);
  void forgetAddress(const std::string& name, const std::string& type, const std::string& domain);
  std::optional<boost::asio::ip::tcp::endpoint> knownAddress(const std::string& name, const std::string& type,
                                                             const std::string& domain) const;

  // Every Avahi callback calls this first, so that runsWork() knows the poll thread.
  void enterPollThread();

 private:
  AvahiConnection() = default;

  static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata);
  static void onPostedWork(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* userdata);
  static void onReconnect(AvahiTimeout* timeout, void* userdata);

  void clientStateChanged(AvahiClient* client, AvahiClientState state);
  void connect();
  void replaceClient();
  void arm(AvahiTimeout* timeout, std::chrono::milliseconds delay);
  template <class F>
  void forEachAttachment(F f);

  std::mutex closeMutex_;  // serialises close()
  bool open_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  bool pollStarted_ = false;

  // On the poll thread:
  AvahiClient* client_ = nullptr;
  std::string clientError_;  // why the last client could not be made
  AvahiTimeout* reconnectTimeout_ = nullptr;
  AvahiWatch* postWatch_ = nullptr;
  std::map<std::string, boost::asio::ip::tcp::endpoint> knownAddresses_;

  // Posted work, and the eventfd that wakes the poll thread for it.
  enum class Posting { open, closing, closed };
  std::mutex postMutex_;
  Posting posting_ = Posting::open;            // guarded by postMutex_
  std::vector<std::function<void()>> posted_;  // guarded by postMutex_
  int postFd_ = -1;                            // written to by post() while open

  // Attached from any thread; called on the poll thread.
  std::mutex attachmentMutex_;
  bool attachable_ = true;             // guarded by attachmentMutex_
  std::set<Attachment*> attachments_;  // guarded by attachmentMutex_
};

// An address as Avahi reports it; an IPv6 link-local one gets the interface as its scope.
std::optional<boost::asio::ip::address> addressFromAvahi(const AvahiAddress& address, AvahiIfIndex interface);

}  // namespace tarn
