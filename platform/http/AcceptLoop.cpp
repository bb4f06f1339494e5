// Listening, accepting, and the connection caps: the accept loop that takes connections
// onto the connection loops, and the eviction that makes room for them.

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/ServerState.h"
#include "platform/runtime/ThreadedLoop.h"

namespace tarn::http {

namespace {

// How many connections one wake-up of the server's strand takes beyond the first, at most.
constexpr int acceptBurst = 64;

// Whether a peer of that address is on this machine: a loopback address, IPv4 ones mapped
// to IPv6 included. The kernel takes such addresses from the loopback interface only.
bool isLoopback(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// The threads that serve connections: one event loop per core, each run by one thread,
// so that a connection's reads, its handler and its writes stay on one thread and the
// loops share no queue. A connection keeps its loop for its whole life. The loops live
// as long as the process; their threads start on first use and end with a join.
class ConnectionLoops {
 public:
  static ConnectionLoops& shared() {
    // Never destroyed, like the background pool: work still queued at exit stays undone.
    static ConnectionLoops* loops = new ConnectionLoops(std::max(2u, std::thread::hardware_concurrency()));
    static const struct StopAtExit {
      ~StopAtExit() { loops->join(Clock::now()); }
    } stopAtExit;
    return *loops;
  }
  // The loop for the next connection; once one has been accepted onto it, taken() moves on
  // to the loop after it, so that the loops take connections in turn however many accepts
  // find none. Start it (ensureRunning) once the connection is there: a join may end its
  // threads while the accept waits.
  ThreadedLoop& upcoming() { return *loops_[next_ % loops_.size()]; }
  void taken() { ++next_; }
  bool join(Clock::time_point deadline) {
    bool drained = true;
    for (auto& loop : loops_) drained = loop->join(deadline) && drained;
    return drained;
  }

 private:
  explicit ConnectionLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<ThreadedLoop>(1));
  }
  std::vector<std::unique_ptr<ThreadedLoop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

// Makes room for a new connection from a peer on this machine (`loopback`) or from the
// network. Each kind has a cap of its own, so that network clients can never crowd out
// local ones (the program's own web view among them). At the cap, the connection of that
// kind that has waited longest on its client is closed: idle, or slow to send its
// request or to take its answer, alike. One whose handler is at work is never closed for
// room. False when the handlers of every one of that kind are at work.
bool HTTPServer::State::makeRoom(bool loopback) {
  sweepEnded();
  std::size_t count = 0;
  std::shared_ptr<Connection> longestWaiting;
  Clock::rep since = Connection::answering;
  for (const auto& [id, connection] : connections) {
    if (connection->loopback != loopback || connection->evicted) continue;
    ++count;
    if (const auto waiting = connection->waitingSince.load(); waiting < since) {
      since = waiting;
      longestWaiting = connection;
    }
  }
  if (count < limits.maxConnections) return true;
  if (!longestWaiting) return false;
  // Its request may complete before the close is run; it then answers that, and closes.
  longestWaiting->evicted = true;
  asio::post(longestWaiting->stream.get_executor(),
             [connection = longestWaiting] { connection->closeUnlessAnswering(); });
  return true;
}

// Drops the connections that have ended from the list.
void HTTPServer::State::sweepEnded() {
  std::erase_if(connections, [](const auto& entry) { return entry.second->ended.load(); });
}

void HTTPServer::State::closeConnections() {
  sweepEnded();
  for (const auto& [id, connection] : connections) {
    connection->task.cancel();
    asio::post(connection->stream.get_executor(), [connection = connection] { connection->stream.close(); });
  }
}

// Stops accepting and closes every connection; start() then winds down.
void HTTPServer::State::beginStop() {
  stopping = true;
  listening = false;
  if (acceptor) {
    error_code ignored;
    acceptor->close(ignored);
  }
  closeConnections();
}

error_code HTTPServer::Impl::openAcceptor(State& state) {
  const auto port = state.port.load();
  auto attempt = [&](const tcp::endpoint& endpoint) -> error_code {
    error_code error;
    state.acceptor.emplace(state.strand);
    state.acceptor->open(endpoint.protocol(), error);
    if (error) return error;
    if (endpoint.protocol() == tcp::v6()) {
      error_code ignored;  // without dual-stack we still serve IPv6
      state.acceptor->set_option(asio::ip::v6_only(false), ignored);
    }
    state.acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) state.acceptor->bind(endpoint, error);
    if (!error) state.acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (!error) state.acceptor->non_blocking(true, error);  // for the bursts taken without waiting
    if (error) {
      error_code ignored;
      state.acceptor->close(ignored);
    }
    return error;
  };
  auto error = attempt(tcp::endpoint(asio::ip::address_v6::any(), port));
  if (error == asio::error::address_family_not_supported || error == boost::system::errc::address_not_available ||
      error == boost::system::errc::protocol_not_supported) {
    error = attempt(tcp::endpoint(asio::ip::address_v4::any(), port));
  }
  if (error) {
    state.acceptor.reset();
    return error;
  }
  state.port = state.acceptor->local_endpoint(error).port();
  return error;
}

Awaitable<void> HTTPServer::Impl::serve(StatePtr state) {
  if (state->serving) throw boost::system::system_error(asio::error::already_started);
  if (auto error = openAcceptor(*state)) throw boost::system::system_error(error);
  state->serving = true;
  state->listening = true;
  state->stopping = false;
  for (const auto& waiter : state->listenWaiters) {
    waiter->ready = true;
    waiter->timer.cancel();
  }
  // Cancellation of start()'s caller stops the server like stop() does; the clean-up
  // below must not throw on that account.
  co_await asio::this_coro::throw_if_cancelled(false);

  error_code failure;
  const auto pause = [&state]() -> Awaitable<void> {
    asio::steady_timer timer(state->strand, std::chrono::milliseconds(50));
    co_await timer.async_wait(tuple);
  };
  while (true) {
    if (co_await isTaskCancelled() || state->stopping) {
      failure = asio::error::operation_aborted;
      break;
    }
    auto& loop = ConnectionLoops::shared().upcoming();
    auto [error, socket] = co_await state->acceptor->async_accept(loop.context().get_executor(), tuple);
    if (state->stopping) {
      failure = asio::error::operation_aborted;
      break;
    }
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
        !state->acceptor->is_open()) {
      failure = error ? error : asio::error::operation_aborted;
      break;
    }
    if (error) {
      // The connection's own failure, or out of resources for now (the open connections
      // may free some): the listening socket goes on.
      co_await pause();
      continue;
    }
    ConnectionLoops::shared().taken();
    admit(state, std::move(socket), loop);
    // Connections that arrived meanwhile are taken at once, without waiting for each:
    // a burst of them costs one wake-up of this strand, not one each. A failure is left
    // to the next wait to meet.
    for (int taken = 0; taken < acceptBurst; ++taken) {
      auto& next = ConnectionLoops::shared().upcoming();
      error_code burstError;
      auto another = state->acceptor->accept(next.context(), burstError);
      if (burstError) break;
      ConnectionLoops::shared().taken();
      admit(state, std::move(another), next);
    }
  }

  state->beginStop();
  state->acceptor.reset();
  state->sweepEnded();
  while (!state->connections.empty()) {
    state->drained = std::make_shared<asio::steady_timer>(state->strand, Clock::time_point::max());
    co_await state->drained->async_wait(tuple);
    state->drained.reset();
    state->sweepEnded();
    if (!state->connections.empty()) break;  // the caller insists: leave the rest to end alone
  }
  state->serving = false;
  state->listening = false;
  for (const auto& waiter : state->endWaiters) waiter->cancel();
  throw boost::system::system_error(failure);
}

// Serves a connection just accepted onto `loop`, unless its kind has no room.
void HTTPServer::Impl::admit(const StatePtr& state, tcp::socket socket, ThreadedLoop& loop) {
  error_code unknownPeer;
  const auto peer = socket.remote_endpoint(unknownPeer);
  const bool loopback = !unknownPeer && isLoopback(peer.address());
  if (!state->makeRoom(loopback)) {
    // Every connection of its kind is being answered: turned away, rather than kept
    // waiting on an answer that may take as long as a handler may.
    error_code ignored;
    socket.close(ignored);
    return;
  }
  loop.ensureRunning();
  addConnection(state, std::move(socket), loopback);
}

void HTTPServer::Impl::addConnection(const StatePtr& state, tcp::socket socket, bool loopback) {
  const auto id = state->nextConnectionID++;
  auto connection = std::make_shared<Connection>(std::move(socket), loopback);
  state->connections.emplace(id, connection);
  connection->task = spawnTask(connection->stream.get_executor(), serveConnection(state, connection, id));
}

bool joinConnectionLoops(std::chrono::steady_clock::time_point deadline) {
  return ConnectionLoops::shared().join(deadline);
}

}  // namespace tarn::http
