// The server's public operations, and waiting on the server to listen or to stop. The
// accept loop is in AcceptLoop.cpp, the exchange on each connection in
// MessageExchange.cpp, and the routes in Routing.cpp.

#include "HTTPServer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include <boost/beast/http/status.hpp>

#include "platform/http/AsciiText.h"
#include "platform/http/ServerState.h"
#include "platform/runtime/BackgroundPool.h"

namespace tarn::http {

namespace bhttp = boost::beast::http;

namespace {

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

}  // namespace

HTTPServer::State::State(std::uint16_t port, ServerLimits limits)
    : strand(asio::make_strand(backgroundPool())), port(port), limits(limits) {}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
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

TimeoutError::TimeoutError(double seconds)
    : std::runtime_error("Task timed out before completion. Timeout: " + formatSeconds(seconds) + " seconds.") {}

Awaitable<void> HTTPServer::Impl::waitUntilListening(StatePtr state, double seconds) {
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

Awaitable<void> HTTPServer::Impl::stop(StatePtr state, double seconds) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!state->listening) co_return;
  state->beginStop();
  if (!(seconds > 0) || !state->serving) co_return;
  auto timer = std::make_shared<asio::steady_timer>(state->strand, waitDuration(seconds));
  state->endWaiters.push_back(timer);
  co_await timer->async_wait(tuple);
  std::erase(state->endWaiters, timer);
}

std::shared_ptr<HTTPServer> HTTPServer::create(std::uint16_t port, ServerLimits limits) {
  return std::shared_ptr<HTTPServer>(new HTTPServer(port, limits));
}

HTTPServer::HTTPServer(std::uint16_t port, ServerLimits limits) : state_(std::make_shared<State>(port, limits)) {}

HTTPServer::~HTTPServer() {
  // Nobody can stop it any more: stop now. start() may still be awaited; it then ends.
  asio::post(state_->strand, [state = state_] {
    if (state->listening) state->beginStop();
  });
}

Executor HTTPServer::executor() const {
  return state_->strand;
}

std::uint16_t HTTPServer::port() const {
  return state_->port.load();
}

Awaitable<void> HTTPServer::addRoute(Route route, Handler handler) {
  auto state = state_;
  co_await runOn(state->strand, [state, route = std::move(route), handler = std::move(handler)]() mutable {
    state->routes.add(std::move(route), std::move(handler));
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
