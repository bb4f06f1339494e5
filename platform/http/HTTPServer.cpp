#include "HTTPServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/RequestPath.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/ThreadedLoop.h"

namespace tarn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// How many connections one wake-up of the server's strand takes beyond the first, at most.
constexpr int acceptBurst = 64;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The non-empty components of a "/"-separated path.
std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto component = path.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

// Seconds as the time-out messages show them: the shortest text that reads back as the
// same double, with at least one digit after the point ("5.0", "0.25"); below 1e-4 and
// from 1e16 on in exponent form ("1e-05", "1e+16").
std::string formatSeconds(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  std::array<char, 400> text{};
  const double magnitude = std::fabs(seconds);
  const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  const auto result = std::to_chars(text.data(), text.data() + text.size(), seconds,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string formatted(text.data(), result.ptr);
  if (!exponent && formatted.find('.') == std::string::npos) formatted += ".0";
  return formatted;
}

// A wait of `seconds`, kept within what the clock can hold; not a number counts as none.
Clock::duration waitDuration(double seconds) {
  if (!(seconds > 0)) return Clock::duration::zero();
  constexpr double longest = 1e9;  // some 30 years: "for ever" to any caller
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, longest)));
}

double toSeconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

bool wantsKeepAlive(const bhttp::request<bhttp::string_body>& message) {
  bool keepAlive = false;
  const auto [first, last] = message.equal_range(bhttp::field::connection);
  for (auto field = first; field != last; ++field) {
    std::string_view value(field->value().data(), field->value().size());
    while (true) {
      const auto comma = value.find(',');
      const auto token = trimmed(value.substr(0, comma));
      if (beast::iequals(token, "close")) return false;
      if (beast::iequals(token, "keep-alive")) keepAlive = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return keepAlive;
}

// Headers the server owns: a handler's own would contradict the framing it writes.
bool isFramingHeader(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

bool isWritableHeader(std::string_view name, std::string_view value) {
  auto clean = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  return !name.empty() && name.find_first_of(" \t:") == std::string_view::npos && clean(name) && clean(value);
}

// Whether the unparsed input of a chunked body is past the last chunk's line, in the
// trailer section. Such input begins with a chunk-size line (after the CRLF that ends the
// chunk before it): the last chunk's size is all zeros.
bool isInTrailer(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  const auto sizeEnd = unparsed.find_first_not_of('0');
  return sizeEnd != 0 && sizeEnd != std::string_view::npos &&
         unparsed.find("\r\n", sizeEnd) != std::string_view::npos;
}

// Whether a peer of that address is on this machine: a loopback address, IPv4 ones mapped
// to IPv6 included. The kernel takes such addresses from the loopback interface only.
bool isLoopback(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// The status a failed read is answered with, given the input read and not yet parsed; 0
// when the client is gone or too slow and gets no answer.
unsigned statusForReadError(const error_code& error, std::string_view unparsed) {
  // The read buffer is full: a chunk-size line, or the trailer section, beyond the header cap.
  if (error == bhttp::error::buffer_overflow) return isInTrailer(unparsed) ? 431 : 413;
  if (error == bhttp::error::header_limit) return 431;
  if (error == bhttp::error::body_limit) return 413;
  if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) return 0;
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return 0;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reasonPhrase(unsigned status) {
  const auto known = bhttp::int_to_status(status);
  // Beast's "<unknown-status>" is no phrase to send.
  if (known == bhttp::status::unknown) return "Unknown";
  const auto phrase = bhttp::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

Route::Route(std::string_view text) {
  for (auto component : pathComponents(text)) components_.emplace_back(component);
}

bool Route::matches(std::string_view method, std::string_view path) const {
  static constexpr std::array<std::string_view, 9> methods{"GET",     "POST",    "PUT",     "DELETE", "PATCH",
                                                           "HEAD",    "OPTIONS", "CONNECT", "TRACE"};
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) return false;
  const auto given = pathComponents(path);
  std::size_t i = 0;
  for (; i < components_.size(); ++i) {
    const bool wildcard = components_[i] == "*";
    if (wildcard && i + 1 == components_.size()) return true;
    if (i >= given.size()) return false;
    if (!wildcard && !beast::iequals(components_[i], given[i])) return false;
  }
  return i == given.size();
}

TimeoutError::TimeoutError(double seconds)
    : std::runtime_error("Task timed out before completion. Timeout: " + formatSeconds(seconds) + " seconds.") {}

// ---------------------------------------------------------------------------------------

namespace {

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

// One handler call. The handler runs detached on its connection's loop, so that a handler
// which ignores cancellation keeps nothing but itself waiting: the connection answers 500
// at the time-out and carries on. Everything here is touched on that loop only.
struct HandlerRun {
  explicit HandlerRun(const Executor& loop) : wake(loop, Clock::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;
  std::exception_ptr error;
  Response response;
  // The handler's coroutine keeps the signal too, so that it outlives the coroutine's use of it.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

// The handler's outcome, or nothing when the wake-up timer ran out first.
Awaitable<std::optional<Response>> awaitOutcome(std::shared_ptr<HandlerRun> run) {
  if (!run->done) co_await run->wake.async_wait(tuple);
  if (!run->done) co_return std::nullopt;
  if (run->error) std::rethrow_exception(run->error);
  co_return std::move(run->response);
}

}  // namespace

struct HTTPServer::State {
  State(std::uint16_t port, ServerLimits limits)
      : strand(asio::make_strand(backgroundPool())), port(port), limits(limits) {}

  const Executor strand;
  std::atomic<std::uint16_t> port;
  const ServerLimits limits;

  std::mutex routesMutex;
  std::vector<std::pair<Route, Handler>> routes;  // guarded by routesMutex

  // All below on the strand.
  std::optional<tcp::acceptor> acceptor;
  bool serving = false;    // a start() has bound and not yet ended
  bool listening = false;  // ... and has not been told to stop
  std::atomic<bool> stopping{false};  // also read on the connections' loops
  std::vector<std::shared_ptr<ListenWaiter>> listenWaiters;
  std::vector<std::shared_ptr<asio::steady_timer>> endWaiters;  // stop() calls waiting for start() to end
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // evicted and ended ones until swept
  std::uint64_t nextConnectionID = 0;
  std::shared_ptr<asio::steady_timer> drained;  // cancelled when the last connection ends

  Handler handlerFor(std::string_view method, std::string_view path) {
    std::lock_guard lock(routesMutex);
    for (const auto& [route, handler] : routes) {
      if (route.matches(method, path)) return handler;
    }
    return {};
  }

  // Makes room for a new connection from a peer on this machine (`loopback`) or from the
  // network. Each kind has a cap of its own, so that network clients can never crowd out
  // local ones (the program's own web view among them). At the cap, the connection of that
  // kind that has waited longest on its client is closed: idle, or slow to send its
  // request or to take its answer, alike. One whose handler is at work is never closed for
  // room. False when the handlers of every one of that kind are at work.
  bool makeRoom(bool loopback) {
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
  void sweepEnded() {
    std::erase_if(connections, [](const auto& entry) { return entry.second->ended.load(); });
  }

  void closeConnections() {
    sweepEnded();
    for (const auto& [id, connection] : connections) {
      connection->task.cancel();
      asio::post(connection->stream.get_executor(), [connection = connection] { connection->stream.close(); });
    }
  }

  // Stops accepting and closes every connection; start() then winds down.
  void beginStop() {
    stopping = true;
    listening = false;
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
    }
    closeConnections();
  }
};

// The work behind the public operations; every function here runs on the state's strand
// unless it says otherwise.
struct HTTPServer::Impl {
  using StatePtr = std::shared_ptr<State>;

  static error_code openAcceptor(State& state) {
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
    if (error == asio::error::address_family_not_supported ||
        error == boost::system::errc::address_not_available || error == boost::system::errc::protocol_not_supported) {
      error = attempt(tcp::endpoint(asio::ip::address_v4::any(), port));
    }
    if (error) {
      state.acceptor.reset();
      return error;
    }
    state.port = state.acceptor->local_endpoint(error).port();
    return error;
  }

  static Awaitable<void> serve(StatePtr state) {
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
  static void admit(const StatePtr& state, tcp::socket socket, ThreadedLoop& loop) {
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

  static void addConnection(const StatePtr& state, tcp::socket socket, bool loopback) {
    const auto id = state->nextConnectionID++;
    auto connection = std::make_shared<Connection>(std::move(socket), loopback);
    state->connections.emplace(id, connection);
    connection->task = spawnTask(connection->stream.get_executor(), serveConnection(state, connection, id));
  }

  // Runs on the connection's loop.
  static Awaitable<void> serveConnection(StatePtr state, std::shared_ptr<Connection> connection, std::uint64_t id) {
    try {
      co_await exchangeMessages(state, connection);
    } catch (...) {
    }
    connection->stream.close();
    // The server's strand drops it when it next makes room; only a server that is
    // stopping, and waits for its connections to end, is told at once.
    connection->ended = true;
    if (!state->stopping) co_return;
    asio::post(state->strand, [state, id] {
      state->connections.erase(id);
      if (state->connections.empty() && state->drained) state->drained->cancel();
    });
  }

  // Reads requests and answers them until the connection is to close. Runs on the
  // connection's loop.
  static Awaitable<void> exchangeMessages(StatePtr state, std::shared_ptr<Connection> connection) {
    const ServerLimits& limits = state->limits;
    auto& stream = connection->stream;
    // Holds what has been read and not yet parsed, which is at most one part of a request
    // that must arrive whole before it is parsed: the header, a chunk-size line with its
    // extensions, or the trailer section. The parser's header limit covers only the first;
    // the buffer's cap holds the others to the header cap too, so that no request can grow
    // the connection's memory beyond its caps.
    beast::flat_buffer buffer(limits.maxHeaderBytes);
    while (true) {
      if (connection->evicted) co_return;  // it was answering when it was to close
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
      parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));

      if (buffer.size() == 0) {
        // Idle until a request begins, for much less time than one may take to arrive: an
        // idle connection holds a slot that others may need.
        stream.expires_after(std::min(limits.idleTimeout, limits.readTimeout));
        auto [error, count] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), tuple);
        if (error) co_return;  // idle too long, gone, or closed to make room
        buffer.commit(count);
      }
      stream.expires_after(limits.readTimeout);  // for the whole request
      auto [error, ignored] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
      const bool hasTransferCoding = !error && parser.get().count(bhttp::field::transfer_encoding) != 0;
      if (hasTransferCoding && !parser.chunked()) {
        // A transfer coding that does not end in chunked leaves the body's length unknown,
        // and what follows could be read as a request of its own (RFC 9112, 6.3): refused,
        // and the connection closed.
        co_await writeResponse(*connection, Response::empty(400), false, false, limits);
        co_await closeGracefully(*connection, limits);
        co_return;
      }
      if (!error && !parser.is_done()) {
        const auto expect = parser.get()[bhttp::field::expect];
        if (parser.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
          static constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
          std::tie(error, ignored) = co_await asio::async_write(stream, asio::buffer(goAhead), tuple);
        }
        if (!error) std::tie(error, ignored) = co_await bhttp::async_read(stream, buffer, parser, tuple);
      }
      if (error) {
        const auto unparsed = buffer.data();
        const std::string_view unparsedText(static_cast<const char*>(unparsed.data()), unparsed.size());
        if (const auto status = statusForReadError(error, unparsedText)) {
          co_await writeResponse(*connection, Response::empty(status), false, false, limits);
          co_await closeGracefully(*connection, limits);
        }
        co_return;
      }
      stream.expires_never();
      connection->markAnswering();

      auto& message = parser.get();
      // An HTTP/1.0 peer may not frame a transfer coding as an HTTP/1.1 one would (RFC 9112,
      // 6.1): answered, then the connection closes.
      const bool wantsMore = wantsKeepAlive(message) && !(hasTransferCoding && message.version() < 11);
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(message.body());
      const bool isHead = request.method == "HEAD";

      auto response = co_await respond(state, std::move(request));
      connection->markWaiting();
      const bool keepAlive = wantsMore && !connection->evicted;
      if (!co_await writeResponse(*connection, std::move(response), keepAlive, isHead, limits)) co_return;
      if (!keepAlive || connection->evicted) {
        co_await closeGracefully(*connection, limits);
        co_return;
      }
    }
  }

  static Awaitable<Response> respond(StatePtr state, Request request) {
    auto path = normalizeTargetPath(request.target);
    if (!path) co_return Response::empty(404);
    request.path = std::move(*path);
    auto handler = state->handlerFor(request.method, request.path);
    if (!handler) co_return Response::empty(404);
    std::exception_ptr failure;
    try {
      auto response = co_await callHandler(std::move(handler), std::move(request), state->limits.requestTimeout);
      if (response.status < 200 || response.status > 999) co_return Response::empty(500);
      co_return response;
    } catch (...) {
      failure = std::current_exception();
    }
    // The connection itself being closed is no handler failure.
    if (co_await isTaskCancelled()) std::rethrow_exception(failure);
    co_return Response::empty(500);
  }

  static Awaitable<Response> callHandler(Handler handler, Request request, Clock::duration timeout) {
    const auto loop = co_await asio::this_coro::executor;
    auto run = std::make_shared<HandlerRun>(loop);
    // One timer serves as both the handler's deadline and its completion's wake-up.
    run->wake.expires_after(timeout);
    asio::co_spawn(
        loop,
        [handler = std::move(handler), request = std::move(request), signal = run->cancel]() mutable
        -> Awaitable<Response> {
          co_return co_await handler(std::move(request));
        },
        withCancellationSlot(run->cancel->slot(), [run](std::exception_ptr error, Response response) {
          run->done = true;
          run->error = error;
          run->response = std::move(response);
          run->wake.cancel();
        }));
    std::optional<Response> outcome;
    std::exception_ptr failure;
    try {
      outcome = co_await awaitOutcome(run);
    } catch (...) {
      failure = std::current_exception();
    }
    if (outcome) co_return std::move(*outcome);
    // Out of time (or the connection is going away): the handler is asked to stop.
    if (!run->done) run->cancel->emit(asio::cancellation_type::terminal);
    if (failure) std::rethrow_exception(failure);
    throw TimeoutError(toSeconds(timeout));
  }

  // Writes the response, saying whether the connection stays open; false when the
  // connection failed.
  static Awaitable<bool> writeResponse(Connection& connection, Response response, bool keepAlive, bool isHead,
                                       const ServerLimits& limits) {
    bhttp::response<bhttp::string_body> message;
    message.version(11);
    message.result(response.status);
    const auto reason = reasonPhrase(response.status);
    message.reason({reason.data(), reason.size()});
    for (const auto& [name, value] : response.headers) {
      if (isFramingHeader(name) || !isWritableHeader(name, value)) continue;
      message.insert(name, value);
    }
    const bool bodyless = response.status == 204 || response.status == 304;
    message.content_length(response.status == 204 ? 0 : response.body.size());
    // Said either way: an HTTP/1.1 client takes a connection without "close" to stay open
    // (RFC 9112, 9.6), and one that stays open to an HTTP/1.0 client must say so.
    message.set(bhttp::field::connection, keepAlive ? "keep-alive" : "close");
    if (!isHead && !bodyless) message.body() = std::move(response.body);

    connection.stream.expires_after(limits.readTimeout);
    auto [error, ignored] = co_await bhttp::async_write(connection.stream, message, tuple);
    connection.stream.expires_never();
    co_return !error;
  }

  // Ends the sending side and reads what the client still sends, for a short while, so
  // that closing with unread input does not reset the connection before the client has
  // read the response.
  static Awaitable<void> closeGracefully(Connection& connection, const ServerLimits& limits) {
    auto& stream = connection.stream;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::min<Clock::duration>(limits.readTimeout, std::chrono::seconds(2)));
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < 256 * 1024) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(sink), tuple);
      if (error) break;
      drained += count;
    }
    stream.close();
  }

  static Awaitable<void> waitUntilListening(StatePtr state, double seconds) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (state->listening) co_return;
    if (co_await isTaskCancelled()) std::rethrow_exception(makeCancellationError());
    auto waiter = std::make_shared<ListenWaiter>(state->strand);
    waiter->timer.expires_after(waitDuration(seconds));
    state->listenWaiters.push_back(waiter);
    auto [error] = co_await waiter->timer.async_wait(tuple);
    std::erase(state->listenWaiters, waiter);
    if (waiter->ready) co_return;
    if (!error) throw TimeoutError(seconds);
    std::rethrow_exception(makeCancellationError());
  }

  static Awaitable<void> stop(StatePtr state, double seconds) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!state->listening) co_return;
    state->beginStop();
    if (!(seconds > 0) || !state->serving) co_return;
    auto timer = std::make_shared<asio::steady_timer>(state->strand, waitDuration(seconds));
    state->endWaiters.push_back(timer);
    co_await timer->async_wait(tuple);
    std::erase(state->endWaiters, timer);
  }
};

bool joinConnectionLoops(std::chrono::steady_clock::time_point deadline) {
  return ConnectionLoops::shared().join(deadline);
}

std::shared_ptr<HTTPServer> HTTPServer::create(std::uint16_t port, ServerLimits limits) {
  return std::shared_ptr<HTTPServer>(new HTTPServer(port, limits));
}

HTTPServer::HTTPServer(std::uint16_t port, ServerLimits limits)
    : state_(std::make_shared<State>(port, limits)) {}

HTTPServer::~HTTPServer() {
  // Nobody can stop it any more: stop now. start() may still be awaited; it then ends.
  asio::post(state_->strand, [state = state_] {
    if (state->listening) state->beginStop();
  });
}

Executor HTTPServer::executor() const { return state_->strand; }

std::uint16_t HTTPServer::port() const { return state_->port.load(); }

Awaitable<void> HTTPServer::addRoute(Route route, Handler handler) {
  auto state = state_;
  co_await runOn(state->strand, [state, route = std::move(route), handler = std::move(handler)]() mutable {
    std::lock_guard lock(state->routesMutex);
    state->routes.emplace_back(std::move(route), std::move(handler));
  });
}

Awaitable<void> HTTPServer::start() {
  auto state = state_;
  co_await awaitOn(state->strand, Impl::serve(state));
}

Awaitable<void> HTTPServer::waitUntilListening(double seconds) {
  auto state = state_;
  co_await awaitOn(state->strand, Impl::waitUntilListening(state, seconds));
}

Awaitable<void> HTTPServer::stop(double seconds) {
  auto state = state_;
  try {
    co_await awaitOn(state->strand, Impl::stop(state, seconds));
  } catch (...) {
  }
}

}  // namespace tarn::http
