#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/Asio.h"

namespace tarn::http {

// A request as handlers see it.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/manage.html?id=x%20y"
  // The target's path without the query, percent-decoded, "." and ".." resolved (never
  // above "/"); always begins with "/". A trailing "/" is kept.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// A response as handlers give it. The server adds "Content-Length" and "Connection"
// ("keep-alive" when the connection stays open, "close" when it closes after the
// response); handlers add nothing of the kind.
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A response of that status with no headers and an empty body.
  static Response empty(unsigned status) { return Response{status, {}, {}}; }
};

// The standard reason phrase of a status code ("OK", "Not Found", ...): Beast's for the
// codes it knows, "Unknown" for the rest.
std::string_view reasonPhrase(unsigned status);

using Handler = std::function<Awaitable<Response>(Request)>;

// A route built from a text such as "/api/hello" or "*". It accepts GET, POST, PUT,
// DELETE, PATCH, HEAD, OPTIONS, CONNECT and TRACE. Paths are split at "/" with empty
// components ignored and compared without case; "*" matches any one component, and as
// the last component every further one too (none included), so "*" alone matches "/".
class Route {
 public:
  explicit Route(std::string_view text);
  bool matches(std::string_view method, std::string_view path) const;

 private:
  std::vector<std::string> components_;
};

// The error of a wait that ran out of time: "Task timed out before completion. Timeout:
// 5.0 seconds." for 5.0.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(double seconds);
};

// Limits that keep a bad client from holding the server.
struct ServerLimits {
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(15);  // handler's time to answer
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(15);     // for a whole request, once begun
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(5);      // for one to begin
  std::size_t maxHeaderBytes = 16 * 1024;  // also for each chunk-size line, and for the trailer section
  std::size_t maxBodyBytes = 1024 * 1024;
  std::size_t maxConnections = 256;  // from this machine, and as many from the network
};

// An HTTP/1.1 server on one port with routes. Every operation runs on the object's own
// executor (a strand of the background pool) and may be awaited from any executor.
// Connections, and the handlers of their requests, run on the connection loops (one
// event loop per core, one thread each, shared by every server), never on the caller's
// executor.
//
// It listens on the dual-stack wildcard address (all IPv4 and IPv6 addresses; IPv4 only
// where the machine has no IPv6) with address reuse. A request goes to the first route,
// in the order added, that matches its method and path; none matching gives 404, a
// handler that fails or has not answered within the request time-out gives 500, both
// with no headers and an empty body. A connection stays open only when the request
// asked for it with "Connection: keep-alive". A malformed request gets 400 and the
// connection is closed; a path that cannot be decoded (or holds a NUL) gets 404. A header
// or trailer section beyond the header cap gets 431, a body beyond the body cap or a
// chunk-size line (extensions included) beyond the header cap gets 413, and the
// connection is closed.
//
// A connection that has not begun a request (its first or its next) is idle, and is
// closed after the idle time-out (never later than the read time-out); a request, once
// begun, has the read time-out to arrive whole. Connections from this machine (loopback
// peers, the program's own web view among them) and from the network are capped apart,
// each at maxConnections, so that network clients can never crowd out local ones. A
// connection beyond its kind's cap takes the place of the one of its kind that has waited
// longest on its client, idle or slow to send its request or to take its answer; that one
// is closed. A connection whose handler is at work is never closed to make room: while
// all of its kind are, a newcomer of that kind is closed at once.
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  static std::shared_ptr<HTTPServer> create(std::uint16_t port, ServerLimits limits = {});
  ~HTTPServer();

  Executor executor() const;
  std::uint16_t port() const;  // the port given; once listening on port 0, the port taken

  Awaitable<void> addRoute(Route route, Handler handler);

  // Binds and listens, then serves until stopped. Fails at once (with the system's error)
  // when the port cannot be bound or listened on; when serving ends it ends too, with an
  // error when the server was stopped or its listening socket failed.
  Awaitable<void> start();

  // Returns once the server listens (at once if it does). Fails with TimeoutError when it
  // has not begun to listen within `seconds`, or with the cancellation error when the
  // awaiting task is cancelled. A failed start does not end a pending wait.
  Awaitable<void> waitUntilListening(double seconds);

  // Stops listening at once, asks every open connection to close, and waits at most
  // `seconds` for serving to end (0: not at all). Returns at once when not listening.
  // Never fails.
  Awaitable<void> stop(double seconds);

 private:
  struct State;
  struct Impl;
  HTTPServer(std::uint16_t port, ServerLimits limits);
  std::shared_ptr<State> state_;
};

// For the program's end, once every server has stopped: lets the threads that serve
// connections finish what they have (handlers still running included) and ends them;
// work still left at `deadline` stays undone. Returns whether it all ran out by itself.
// Blocks like joinBackgroundPool, with the same care. A later server starts them again.
bool joinConnectionLoops(std::chrono::steady_clock::time_point deadline);

}  // namespace tarn::http
