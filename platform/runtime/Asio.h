/*
 * Gathers the Boost.Asio headers the program uses and gives namespace tarn short names for them:
 * `asio` for boost::asio, Executor for the type-erased any_io_executor, and Awaitable for
 * asio::awaitable.
 */
#pragma once

// One place for the Asio spelling the whole program uses.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
// Defaults to void, so a coroutine that returns nothing can be declared Awaitable<>.
template <class T = void>
using Awaitable = asio::awaitable<T>;
}  // namespace tarn
