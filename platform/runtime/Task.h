#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/Asio.h"
#include "platform/runtime/WakeSignal.h"

#include <boost/asio/as_tuple.hpp>

namespace tarn {

// A completion handler with a cancellation slot but no executor of its own. Given one,
// co_spawn emits a cancellation into its coroutine at once; given a handler bound with
// bind_cancellation_slot (which has an executor), it queues the emit with a bare pointer
// to its signal, which the coroutine's end may free first. So: emit on the coroutine's
// executor, and spawn with this.
template <class F>
struct SlotCompletion {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  template <class... Args>
  void operator()(Args&&... args) {
    complete(std::forward<Args>(args)...);
  }
  asio::cancellation_slot slot;
  F complete;
};
template <class F>
SlotCompletion<F> withCancellationSlot(asio::cancellation_slot slot, F complete) {
  return SlotCompletion<F>{slot, std::move(complete)};
}

// An error of type E made from `args`, as an exception_ptr that holds its only copy. Copies
// of a standard exception share its message through a count inside the standard library,
// where ThreadSanitizer cannot see it: a copy still alive here after the error went to
// another thread would look to it like a free racing that thread's read. So an error that
// goes to another thread is made here, not as a temporary in the call that hands it over,
// which would live until that call has returned.
template <class E, class... Args>
std::exception_ptr makeError(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

// The error that cancelled work ends with (what a cancelled timer or socket operation throws).
std::exception_ptr makeCancellationError();
bool isCancellationError(const std::exception_ptr& error);

// What a task's body reads to learn that its task was asked to stop. It turns true within
// the cancel() call itself; the coroutine's own cancellation state changes only once the
// emit that cancel() posts to the task's executor has run, and that emit reaches only the
// operation the task is suspended in at that moment.
class TaskCancellation {
 public:
  bool requested() const { return flag_ && flag_->load(); }

 private:
  friend class Task;
  explicit TaskCancellation(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// Handle of a spawned task. cancel() may be called from any thread, any number of times;
// the task sees it at its next suspension point or cancellation check.
class Task {
 public:
  Task() = default;

  void cancel() const;
  bool cancelRequested() const { return state_ && state_->cancelled.load(); }
  bool finished() const { return state_ && state_->finished.load(); }
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Returns once the task has ended, at once when it has (or when there is no task). The
  // caller resumes on its own executor. Cancelling the caller ends the wait with the
  // cancellation error; the task goes on.
  Awaitable<void> ended() const;

  // See spawnTask.
  template <class F>
  static Task spawn(Executor executor, F makeBody) {
    auto state = std::make_shared<State>(executor);
    auto complete = withCancellationSlot(state->signal.slot(), [state](std::exception_ptr) { state->finish(); });
    if constexpr (std::is_invocable_v<F&, TaskCancellation>) {
      TaskCancellation cancellation(std::shared_ptr<const std::atomic<bool>>(state, &state->cancelled));
      asio::co_spawn(
          executor, [makeBody = std::move(makeBody), cancellation]() mutable { return makeBody(cancellation); },
          std::move(complete));
    } else {
      asio::co_spawn(executor, std::move(makeBody), std::move(complete));
    }
    return Task(state);
  }

 private:
  struct State {
    explicit State(Executor e) : executor(std::move(e)) {}
    void finish();
    Executor executor;
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::mutex waitersMutex;
    // Callers of ended(), each woken on its own executor; the end may come on another
    // thread at any moment of a waiter's start.
    std::vector<std::shared_ptr<WakeSignal>> endWaiters;  // guarded by waitersMutex
  };
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts the coroutine that `makeBody()` returns on `executor`, keeping `makeBody` (and so
// a lambda's captures) alive until the coroutine ends. A body that takes a TaskCancellation
// is given its task's.
template <class F>
requires std::is_invocable_r_v<Awaitable<void>, F&> ||
    std::is_invocable_r_v<Awaitable<void>, F&, TaskCancellation> Task spawnTask(Executor executor, F makeBody) {
  return Task::spawn(std::move(executor), std::move(makeBody));
}

// Starts `body` on `executor` (give it a strand when the executor is multi-threaded: the
// task's cancellation is delivered through it). Errors escaping the body are dropped: a
// task that can fail reports through its own means.
Task spawnTask(Executor executor, Awaitable<void> body);

// Whether the current coroutine's task has been asked to stop. Answers only where the task
// has turned off throw_if_cancelled: otherwise awaiting it, like any awaitable, throws
// operation_aborted once the task is cancelled.
inline Awaitable<bool> isTaskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps on the steady clock; a cancellation ends it at once with the cancellation error.
Awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Runs the blocking `work` on a thread of its own and resumes the caller on its own
// executor once it has returned (rethrowing what it threw). The caller's executor goes on
// meanwhile, so `work` may wait for things that need it. Not cancellable: `work` runs whole.
template <class F>
Awaitable<void> runBlocking(F work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [work = std::move(work)](auto handler) mutable {
        struct Run {
          std::mutex mutex;  // held while the thread is being handed over
          std::thread thread;
          // Reached without the join only when the caller's executor dropped the resumption.
          ~Run() {
            if (thread.joinable()) thread.detach();
          }
        };
        auto run = std::make_shared<Run>();
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        std::lock_guard lock(run->mutex);
        run->thread = std::thread([run, resume, work = std::move(work)]() mutable {
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = asio::get_associated_executor(*resume);
          asio::post(executor, [run, resume, error] {
            // The thread has nothing left to do but return.
            std::lock_guard lock(run->mutex);
            run->thread.join();
            std::move (*resume)(error);
          });
        });
      },
      asio::use_awaitable);
}

// Runs f on `executor` and hands its result back to the calling coroutine, which resumes
// on its own executor. The hop itself is not cancellable: f runs whole.
template <class F>
auto runOn(Executor executor, F f) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      std::move(executor), [fn = std::move(f)]() mutable -> Awaitable<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// runOn for the main actor: how background work reads and stores main-actor state.
template <class F>
auto runOnMain(Executor main, F f) -> Awaitable<std::invoke_result_t<F&>> {
  return runOn(std::move(main), std::move(f));
}

namespace detail {
template <class T>
struct CompletionSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct CompletionSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs the coroutine on `executor` and resumes the caller on its own executor with the
// outcome. Cancellation of the caller is passed on to the coroutine.
template <class T>
Awaitable<T> awaitOn(Executor executor, Awaitable<T> body) {
  using Signature = typename detail::CompletionSignature<T>::type;
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [executor = std::move(executor), body = std::move(body)](auto handler) mutable {
        // Carries the caller's cancellation over. Every emit runs on `executor` and holds the
        // signal, so no emit can outlive the signal it goes through.
        auto link = std::make_shared<asio::cancellation_signal>();
        auto callerSlot = asio::get_associated_cancellation_slot(handler);
        if (callerSlot.is_connected()) {
          callerSlot.assign([link, executor](asio::cancellation_type type) {
            asio::post(executor, [link, type] { link->emit(type); });
          });
        }
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // The completion lives as long as the coroutine, and with it the link.
        auto complete = [resume, link](std::exception_ptr error, auto... value) {
          auto callerExecutor = asio::get_associated_executor(*resume);
          asio::dispatch(callerExecutor,
                         [resume, error, value...]() mutable { std::move (*resume)(error, std::move(value)...); });
        };
        asio::co_spawn(executor, std::move(body), withCancellationSlot(link->slot(), std::move(complete)));
      },
      asio::use_awaitable);
}

namespace detail {
// What the race of an operation against its limit shares with the timer's handler and with
// the caller's cancellation; all three run on the race's strand.
struct TimeoutRace {
  asio::cancellation_signal stopOperation;
  bool timedOut = false;
  bool callerCancelled = false;
  bool decided = false;  // the operation has ended and its caller resumed
};

// The race itself, run on a serial executor: the timer's handler and the caller's
// cancellation emit into the operation's slot, which only its own executor may touch.
template <class T>
Awaitable<T> raceAgainstDeadline(std::chrono::steady_clock::time_point deadline, Awaitable<T> operation,
                                 std::function<std::exception_ptr()> makeTimeoutError) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<TimeoutRace>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([race](boost::system::error_code ec) {
    if (ec || race->decided) return;
    race->timedOut = true;
    race->stopOperation.emit(asio::cancellation_type::terminal);
  });
  using Signature = typename CompletionSignature<T>::type;
  auto asTuple = asio::as_tuple(asio::use_awaitable);
  auto outcome = co_await asio::async_initiate<decltype(asTuple), Signature>(
      [executor, race, operation = std::move(operation)](auto handler) mutable {
        auto callerSlot = asio::get_associated_cancellation_slot(handler);
        if (callerSlot.is_connected()) {
          callerSlot.assign([race](asio::cancellation_type type) {
            race->callerCancelled = true;
            race->stopOperation.emit(type);
          });
        }
        asio::co_spawn(executor, std::move(operation),
                       withCancellationSlot(race->stopOperation.slot(), std::move(handler)));
      },
      asTuple);
  race->decided = true;
  timer.cancel();
  if (race->timedOut) std::rethrow_exception(makeTimeoutError());
  if (race->callerCancelled) std::rethrow_exception(makeCancellationError());
  if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome));
}
}  // namespace detail

// Races `operation` against a timer of `limit`. The first to finish decides: the
// operation's result is returned or its error thrown; a timer that expires first throws
// makeTimeoutError(), and a cancelled caller gets the cancellation error. The operation is
// cancelled when the timer expires or the caller is cancelled, and is always awaited, so an
// operation that ignores cancellation holds this until it ends by itself; its late outcome
// is then discarded. The operation runs on a strand of the caller's executor, with the
// timer, so the race holds on a multi-threaded executor too; the caller resumes on its own.
// The timer is a plain wait, not a child to await: once the operation has ended nothing
// waits for the timer.
template <class T>
Awaitable<T> withTimeout(std::chrono::steady_clock::duration limit, Awaitable<T> operation,
                         std::function<std::exception_ptr()> makeTimeoutError) {
  // The limit counts from this call, not from whenever the operation first runs: a
  // time-out inside the operation that is as long, but began later, never beats it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await awaitOn(strand, detail::raceAgainstDeadline<T>(deadline, std::move(operation),
                                                                     std::move(makeTimeoutError)));
}

}  // namespace tarn
