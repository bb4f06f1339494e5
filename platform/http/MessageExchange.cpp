// One connection's exchange of messages: requests read under the idle and read
// time-outs, handlers called under the request time-out, responses written, and the
// connection closed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/AsciiText.h"
#include "platform/http/ServerState.h"

namespace tarn::http {

namespace bhttp = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

double toSeconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

bool wantsKeepAlive(const bhttp::request<bhttp::string_body>& message) {
  bool keepAlive = false;
  const auto [first, last] = message.equal_range(bhttp::field::connection);
  for (auto field = first; field != last; ++field) {
    std::string_view value(field->value().data(), field->value().size());
    while (true) {
      const auto comma = value.find(',');
      const auto token = trimmed(value.substr(0, comma));
      if (equalsIgnoringCase(token, "close")) return false;
      if (equalsIgnoringCase(token, "keep-alive")) keepAlive = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return keepAlive;
}

// Headers the server owns: a handler's own would contradict the framing it writes.
bool isFramingHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
         equalsIgnoringCase(name, "Connection");
}

bool isWritableHeader(std::string_view name, std::string_view value) {
  auto clean = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  return !name.empty() && name.find_first_of(" \t:") == std::string_view::npos && clean(name) && clean(value);
}

// Whether the unparsed input of a chunked body is past the last chunk's line, in the
// trailer section. Such input begins with a chunk-size line (after the CRLF that ends the
// chunk before it): the last chunk's size is all zeros.
bool isInTrailer(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  const auto sizeEnd = unparsed.find_first_not_of('0');
  return sizeEnd != 0 && sizeEnd != std::string_view::npos && unparsed.find("\r\n", sizeEnd) != std::string_view::npos;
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

Awaitable<Response> callHandler(Handler handler, Request request, Clock::duration timeout) {
  const auto loop = co_await asio::this_coro::executor;
  auto run = std::make_shared<HandlerRun>(loop);
  // One timer serves as both the handler's deadline and its completion's wake-up.
  run->wake.expires_after(timeout);
  asio::co_spawn(
      loop,
      [handler = std::move(handler), request = std::move(request),
       signal = run->cancel]() mutable -> Awaitable<Response> { co_return co_await handler(std::move(request)); },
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
Awaitable<bool> writeResponse(Connection& connection, Response response, bool keepAlive, bool isHead,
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
Awaitable<void> closeGracefully(Connection& connection, const ServerLimits& limits) {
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

// Answers with that status and an empty body, and closes the connection.
Awaitable<void> refuse(Connection& connection, unsigned status, const ServerLimits& limits) {
  co_await writeResponse(connection, Response::empty(status), false, false, limits);
  co_await closeGracefully(connection, limits);
}

}  // namespace

// Runs on the connection's loop.
Awaitable<void> HTTPServer::Impl::serveConnection(StatePtr state, std::shared_ptr<Connection> connection,
                                                  std::uint64_t id) {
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
Awaitable<void> HTTPServer::Impl::exchangeMessages(StatePtr state, std::shared_ptr<Connection> connection) {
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
      co_await refuse(*connection, 400, limits);
      co_return;
    }
    if (!error && !parser.is_done()) {
      const auto expect = parser.get()[bhttp::field::expect];
      if (parser.get().version() >= 11 && equalsIgnoringCase(expect, "100-continue")) {
        static constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(error, ignored) = co_await asio::async_write(stream, asio::buffer(goAhead), tuple);
      }
      if (!error) std::tie(error, ignored) = co_await bhttp::async_read(stream, buffer, parser, tuple);
    }
    if (error) {
      const auto unparsed = buffer.data();
      const std::string_view unparsedText(static_cast<const char*>(unparsed.data()), unparsed.size());
      if (const auto status = statusForReadError(error, unparsedText)) {
        co_await refuse(*connection, status, limits);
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

Awaitable<Response> HTTPServer::Impl::respond(StatePtr state, Request request) {
  auto handler = state->routes.resolve(request);
  if (!handler) co_return Response::empty(404);
  std::exception_ptr failure;
  try {
    auto response = co_await callHandler(std::move(handler), std::move(request), state->limits.requestTimeout);
    if (response.status < 200 || response.status > 999) co_return Response::empty(500);
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection itself being closed is no handler failure. Read in place: this task
  // throws on cancellation, so awaiting isTaskCancelled() would throw instead of answering.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  co_return Response::empty(500);
}

}  // namespace tarn::http
