#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/runtime/Asio.h"

namespace tarn {

// Wakes one waiting coroutine, from any thread, also before its wait has begun: a wake-up
// is a message on a channel that keeps one, so none is lost between a waiter's enrolling
// and its waiting. The waiter resumes on the executor the signal was made with.
class WakeSignal {
 public:
  explicit WakeSignal(Executor executor) : channel_(std::move(executor), 1) {}

  // Any number of times, from any thread; the first one counts.
  void wake() { channel_.try_send(boost::system::error_code()); }

  // True once woken; false when the waiting coroutine was cancelled first.
  Awaitable<bool> wait() {
    auto [error] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarn
