#pragma once

#include <future>
#include <memory>

#include <boost/asio/use_future.hpp>

#include "platform/http/HTTPServer.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"

namespace tarn::http::testing {

// Runs the coroutine on the pool and blocks for its outcome.
template <class T>
T await(Awaitable<T> operation) {
  return asio::co_spawn(asio::make_strand(backgroundPool()), std::move(operation), asio::use_future).get();
}

inline std::future<void> spawn(Awaitable<void> operation) {
  return asio::co_spawn(asio::make_strand(backgroundPool()), std::move(operation), asio::use_future);
}

// A server on a free port, serving until the test ends.
struct RunningServer {
  explicit RunningServer(ServerLimits limits = {}) : server(HTTPServer::create(0, limits)) {}
  ~RunningServer() {
    await(server->stop(5));
    if (served.valid()) served.wait();
  }
  void route(const char* text, Handler handler) { await(server->addRoute(Route(text), std::move(handler))); }
  void start() {
    served = spawn(server->start());
    await(server->waitUntilListening(5));
  }
  std::uint16_t port() const { return server->port(); }

  std::shared_ptr<HTTPServer> server;
  std::future<void> served;
};

}  // namespace tarn::http::testing
