/*
 * Holds the out-of-line parts of the task helpers. These are the cancellation error
 * (operation_aborted), cancel delivery through the task's executor, and the list of end waiters
 * that finish() empties and wakes. ended() registers its WakeSignal under the same mutex that
 * finish() takes. So a finish on another thread either wakes the waiter or is already visible to
 * it.
 */
#include "Task.h"

#include <algorithm>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace tarn {

std::exception_ptr makeCancellationError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

bool isCancellationError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void Task::cancel() const {
  // exchange lets only the first cancel post the emit; later calls return at once.
  if (!state_ || state_->cancelled.exchange(true)) return;
  // The signal belongs to the task's executor; emitting from elsewhere would race the task.
  asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

void Task::State::finish() {
  std::vector<std::shared_ptr<WakeSignal>> waiters;
  {
    std::lock_guard lock(waitersMutex);
    finished = true;
    waiters.swap(endWaiters);
  }
  for (auto& waiter : waiters) waiter->wake();
}

Awaitable<void> Task::ended() const {
  const auto state = state_;
  if (!state) co_return;
  auto waiter = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->waitersMutex);
    // Checked under the lock finish() takes, so an end between the caller's start and its
    // registration is never missed.
    if (state->finished) co_return;
    state->endWaiters.push_back(waiter);
  }
  const auto forget = [&] {
    std::lock_guard lock(state->waitersMutex);
    std::erase(state->endWaiters, waiter);
  };
  bool woken = false;
  try {
    woken = co_await waiter->wait();
  } catch (...) {
    forget();  // a caller cancelled already before the wait began
    throw;
  }
  // Even when the wait returns unwoken, a task that has already finished counts as ended.
  if (woken || state->finished) co_return;
  // Only the caller's cancellation ends the wait before the end.
  forget();
  std::rethrow_exception(makeCancellationError());
}

Task spawnTask(Executor executor, Awaitable<void> body) {
  // The awaitable sits in a shared holder, so the lambda stays copyable; it is moved out on the
  // single call.
  auto holder = std::make_shared<Awaitable<void>>(std::move(body));
  return Task::spawn(std::move(executor), [holder]() { return std::move(*holder); });
}

Awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarn
