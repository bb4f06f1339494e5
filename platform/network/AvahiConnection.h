#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-common/address.h>
#include <boost/asio/ip/tcp.hpp>
#include <avahi-common/thread-watch.h>

namespace tarn {

// One Avahi client and the AvahiThreadedPoll thread it runs on. A client whose daemon
// goes away has failed for good, so it is replaced by a new one that waits for the
// daemon; whatever holds Avahi objects of the client is attached here, to drop them and
// make them again.
//
// Avahi is not thread-safe: Avahi calls, and the state of everything attached, happen on
// the poll thread or inside an Access.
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
    // The connection closes for good (not on the poll thread, which has stopped): free
    // every Avahi object; nothing is called after this.
    virtual void connectionClosed() = 0;

   protected:
    ~Attachment() = default;
  };

  // Exclusive use of the connection for the current thread: takes the poll lock, unless
  // this thread already has the use (the poll thread, or an Access further up the stack).
  // After close() it still serialises the attachments' own state; isOpen() is then false.
  class Access {
   public:
    explicit Access(AvahiConnection& connection);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

   private:
    AvahiConnection& connection_;
    std::unique_lock<std::mutex> lock_;
    bool entered_ = false;
    bool pollLocked_ = false;
  };

  // Starts the poll thread with a client on it. Throws std::runtime_error when Avahi
  // cannot make or start the poll.
  static std::shared_ptr<AvahiConnection> open();
  ~AvahiConnection();
  AvahiConnection(const AvahiConnection&) = delete;
  AvahiConnection& operator=(const AvahiConnection&) = delete;

  // Stops the poll thread, closes every attachment and frees all Avahi objects. Not from
  // a thread that has the use of the connection (see hasUse()); idempotent.
  void close();
  // Whether the current thread is the poll thread or holds an Access of this connection.
  bool hasUse() const;

  // The rest needs the use of the connection.
  bool isOpen() const { return open_; }
  // The client, while it can browse and resolve; null otherwise.
  AvahiClient* runningClient() const;
  // Why there is no running client, as Avahi words it.
  std::string waitingError() const;
  void attach(Attachment* attachment);
  void detach(Attachment* attachment);

  // Runs `work` on the poll thread soon, after the caller's use (if any) has ended. Needs
  // no use: any thread may post without waiting for the poll thread, which may be stuck in
  // a blocking call to the daemon. Returns false, and destroys `work` unrun, once the
  // connection is closed; work still queued then is destroyed unrun by close().
  bool post(std::function<void()> work);

  // The addresses that browsers' resolvers keep seeing, by service instance: connecting to
  // a browsed service then needs no second resolver. Under the use of the connection.
  void rememberAddress(const std::string& name, const std::string& type, const std::string& domain,
                       boost::asio::ip::tcp::endpoint endpoint);
  void forgetAddress(const std::string& name, const std::string& type, const std::string& domain);
  std::optional<boost::asio::ip::tcp::endpoint> knownAddress(const std::string& name, const std::string& type,
                                                             const std::string& domain) const;

  // Every Avahi callback calls this first: code it runs (handlers included) then has the
  // use of the connection without locking again.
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

  std::mutex mutex_;  // serialises Accesses from other threads with close()
  bool open_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  bool pollStarted_ = false;

  // Under the use of the connection:
  AvahiClient* client_ = nullptr;
  std::string clientError_;  // why the last client could not be made
  AvahiTimeout* reconnectTimeout_ = nullptr;
  AvahiWatch* postWatch_ = nullptr;

  // Posted work, and the eventfd that wakes the poll thread for it.
  std::mutex postMutex_;
  bool acceptsPosts_ = false;                  // guarded by postMutex_
  std::vector<std::function<void()>> posted_;  // guarded by postMutex_
  int postFd_ = -1;                            // written under postMutex_
  std::set<Attachment*> attachments_;
  std::map<std::string, boost::asio::ip::tcp::endpoint> knownAddresses_;
};

// An address as Avahi reports it; an IPv6 link-local one gets the interface as its scope.
std::optional<boost::asio::ip::address> addressFromAvahi(const AvahiAddress& address, AvahiIfIndex interface);

}  // namespace tarn
