#pragma once

// What the server's files share: the server's state, its connections, and the work
// behind the public operations. Only platform/http's own sources include this.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/HTTPServer.h"
#include "platform/http/Routing.h"
#include "platform/runtime/Task.h"

namespace tarn {
class ThreadedLoop;
}

namespace tarn::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One accepted connection. The stream belongs to the connection loop it was accepted
// onto, whose one thread runs all of the connection's work.
struct Connection {
  static constexpr Clock::rep answering = std::numeric_limits<Clock::rep>::max();

  Connection(tcp::socket socket, bool loopback) : stream(std::move(socket)), loopback(loopback) {}
  beast::tcp_stream stream;
  const bool loopback;  // the peer is on this machine
  // Since when the connection has waited on its client: from its start, or from when its
  // last answer was ready to go out (the client may be slow to take it, then to send the
  // next request). `answering` while a handler works on its request. Set on the
  // connection's loop, read on the server's strand.
  std::atomic<Clock::rep> waitingSince{Clock::now().time_since_epoch().count()};
  // Set on the server's strand when the connection is to close to make room for another.
  std::atomic<bool> evicted{false};
  // Set on the connection's loop once it has closed: the server's strand drops it from
  // its list when it next looks, or at once while stopping.
  std::atomic<bool> ended{false};
  Task task;  // set and read on the server's strand

  void markWaiting() { waitingSince = Clock::now().time_since_epoch().count(); }
  void markAnswering() { waitingSince = answering; }
  // Runs on the connection's loop: closes it unless it is answering (it then closes
  // once its answer has gone out).
  void closeUnlessAnswering() {
    if (waitingSince != answering) stream.close();
  }
};

// A pending waitUntilListening.
struct ListenWaiter {
  explicit ListenWaiter(const Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool ready = false;
};

struct HTTPServer::State {
  State(std::uint16_t port, ServerLimits limits);

  const Executor strand;
  std::atomic<std::uint16_t> port;
  const ServerLimits limits;
  RouteTable routes;

  // All below on the strand.
  std::optional<tcp::acceptor> acceptor;
  bool serving = false;               // a start() has bound and not yet ended
  bool listening = false;             // ... and has not been told to stop
  std::atomic<bool> stopping{false};  // also read on the connections' loops
  std::vector<std::shared_ptr<ListenWaiter>> listenWaiters;
  std::vector<std::shared_ptr<asio::steady_timer>> endWaiters;       // stop() calls waiting for start() to end
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // evicted and ended ones until swept
  std::uint64_t nextConnectionID = 0;
  std::shared_ptr<asio::steady_timer> drained;  // cancelled when the last connection ends

  // Caps and eviction (AcceptLoop.cpp).
  bool makeRoom(bool loopback);
  void sweepEnded();
  void closeConnections();
  void beginStop();
};

// The work behind the public operations; every function here runs on the state's strand
// unless it says otherwise.
struct HTTPServer::Impl {
  using StatePtr = std::shared_ptr<State>;

  // Listening and accepting (AcceptLoop.cpp).
  static error_code openAcceptor(State& state);
  static Awaitable<void> serve(StatePtr state);
  static void admit(const StatePtr& state, tcp::socket socket, ThreadedLoop& loop);
  static void addConnection(const StatePtr& state, tcp::socket socket, bool loopback);

  // Serving one connection (MessageExchange.cpp).
  static Awaitable<void> serveConnection(StatePtr state, std::shared_ptr<Connection> connection, std::uint64_t id);
  static Awaitable<void> exchangeMessages(StatePtr state, std::shared_ptr<Connection> connection);
  static Awaitable<Response> respond(StatePtr state, Request request);

  // Waiting on the server (HTTPServer.cpp).
  static Awaitable<void> waitUntilListening(StatePtr state, double seconds);
  static Awaitable<void> stop(StatePtr state, double seconds);
};

}  // namespace tarn::http
