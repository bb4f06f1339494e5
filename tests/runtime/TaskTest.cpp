#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include <gtest/gtest.h>

#include "platform/runtime/Task.h"
#include "tests/support/CaughtError.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::holds;

struct TimeoutError : std::runtime_error {
  TimeoutError() : std::runtime_error("timeout") {}
};

std::exception_ptr timeoutError() {
  return std::make_exception_ptr(TimeoutError());
}

// Runs a coroutine to its end on a fresh io_context and returns its outcome.
template <class T>
std::pair<std::optional<T>, std::exception_ptr> runToEnd(std::function<Awaitable<T>()> make) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
  });
  io.run();
  return {std::move(value), error};
}

TEST(TaskTest, CancelledSleepEndsAtOnceWithTheCancellationError) {
  asio::io_context io;
  std::exception_ptr outcome;
  bool ended = false;
  // An hour-long sleep: the test only finishes if cancellation cuts it short.
  Task task = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await sleepFor(1h);
    } catch (...) {
      outcome = std::current_exception();
    }
    ended = true;
  });
  asio::post(io, [&] { task.cancel(); });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(isCancellationError(outcome));
  EXPECT_TRUE(task.cancelRequested());
  EXPECT_TRUE(task.finished());
}

TEST(TaskTest, CancellationIsVisibleToTheTaskAndCancelIsIdempotent) {
  asio::io_context io;
  std::optional<bool> seenBefore, seenAfter;
  Task task = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
    seenBefore = co_await isTaskCancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await sleepFor(1h);
    } catch (...) {
    }
    seenAfter = co_await isTaskCancelled();
  });
  asio::post(io, [&] {
    task.cancel();
    task.cancel();
  });
  io.run();
  EXPECT_EQ(seenBefore, false);
  EXPECT_EQ(seenAfter, true);
}

TEST(TaskTest, CancelFromAnotherThreadReachesATaskOnAPoolStrand) {
  asio::thread_pool pool(4);
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  Task task = spawnTask(asio::make_strand(pool), [&]() -> Awaitable<void> {
    started = true;
    try {
      co_await sleepFor(1h);
    } catch (...) {
      cancelled = isCancellationError(std::current_exception());
    }
  });
  while (!started) std::this_thread::yield();
  task.cancel();
  pool.join();
  EXPECT_TRUE(cancelled);
}

TEST(WithTimeoutTest, TheTimeoutWinsOverASlowOperationAndCancelsIt) {
  bool operationCancelled = false;
  auto [value, error] = runToEnd<int>([&]() -> Awaitable<int> {
    auto slow = [](bool& cancelled) -> Awaitable<int> {
      try {
        co_await sleepFor(1h);
      } catch (...) {
        cancelled = isCancellationError(std::current_exception());
        throw;
      }
      co_return 1;
    };
    co_return co_await withTimeout<int>(10ms, slow(operationCancelled), timeoutError);
  });
  EXPECT_FALSE(value);
  EXPECT_TRUE(holds<TimeoutError>(error));
  EXPECT_TRUE(operationCancelled);
}

TEST(WithTimeoutTest, AFastOperationGivesItsResultAndStopsTheTimer) {
  // The timer is an hour: the test only ends because the timer child is cancelled.
  auto [value, error] = runToEnd<std::string>([]() -> Awaitable<std::string> {
    auto fast = []() -> Awaitable<std::string> {
      co_await sleepFor(1ms);
      co_return "done";
    };
    co_return co_await withTimeout<std::string>(1h, fast(), timeoutError);
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(value, "done");
}

TEST(WithTimeoutTest, AnOperationErrorThatComesFirstIsThrownUnchanged) {
  auto [value, error] = runToEnd<int>([]() -> Awaitable<int> {
    auto failing = []() -> Awaitable<void> {
      co_await sleepFor(1ms);
      throw std::logic_error("device said no");
    };
    co_await withTimeout<void>(1h, failing(), timeoutError);
    co_return 0;
  });
  EXPECT_TRUE(holds<std::logic_error>(error));
}

TEST(WithTimeoutTest, AnOperationThatIgnoresCancellationIsAwaited) {
  bool operationFinished = false;
  bool finishedBeforeTimeoutSurfaced = false;
  auto [value, error] = runToEnd<int>([&]() -> Awaitable<int> {
    auto stubborn = [](bool& finished) -> Awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      // No cancellation slot: the wait runs its full length whatever happens.
      co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      finished = true;
    };
    try {
      co_await withTimeout<void>(1ms, stubborn(operationFinished), timeoutError);
    } catch (const TimeoutError&) {
      finishedBeforeTimeoutSurfaced = operationFinished;
      throw;
    }
    co_return 0;
  });
  EXPECT_TRUE(holds<TimeoutError>(error));
  EXPECT_TRUE(finishedBeforeTimeoutSurfaced);
}

// Also when the operation ignores the cancellation and then succeeds: the caller asked to
// stop, and the timer, not the operation, ended first.
TEST(WithTimeoutTest, CancellingTheCallerEndsItWithTheCancellationError) {
  struct Case {
    const char* what;
    std::function<Awaitable<void>()> operation;
  };
  const Case cases[] = {
      {"an operation that stops", [] { return sleepFor(1h); }},
      {"an operation that ignores it and succeeds",
       []() -> Awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
         co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
       }},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::exception_ptr outcome;
    bool returned = false;
    Task task = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      try {
        co_await withTimeout<void>(1h, c.operation(), timeoutError);
        returned = true;
      } catch (...) {
        outcome = std::current_exception();
      }
    });
    asio::steady_timer later(io, 5ms);
    later.async_wait([&](auto) { task.cancel(); });
    io.run();
    EXPECT_FALSE(returned) << c.what;
    EXPECT_TRUE(isCancellationError(outcome)) << c.what;
  }
}

TEST(RunOnMainTest, RunsTheFunctionOnTheMainExecutorAndResumesTheCaller) {
  asio::io_context main;
  asio::thread_pool pool(2);
  const auto mainThread = std::this_thread::get_id();
  std::thread::id ranOn, resumedOn;
  int result = 0;
  auto guard = asio::make_work_guard(main);
  asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> Awaitable<void> {
        result = co_await runOnMain(main.get_executor(), [&] {
          ranOn = std::this_thread::get_id();
          return 42;
        });
        resumedOn = std::this_thread::get_id();
      },
      [&](std::exception_ptr) { asio::post(main, [&] { guard.reset(); }); });
  main.run();
  pool.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_NE(resumedOn, mainThread);
}

TEST(TaskEndedTest, WaitersResumeOnTheirOwnExecutorOnceTheTaskEnds) {
  asio::io_context main;
  asio::thread_pool pool(2);
  const auto mainThread = std::this_thread::get_id();
  auto release = std::make_shared<asio::steady_timer>(pool, asio::steady_timer::time_point::max());
  std::atomic<bool> bodyDone{false};
  Task task = spawnTask(asio::make_strand(pool), [&]() -> Awaitable<void> {
    boost::system::error_code ignored;
    co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    bodyDone = true;
  });
  // Two waiters, one of them arriving after the end, and the handle of no task at all.
  std::vector<std::pair<bool, std::thread::id>> resumed;  // whether the body had ended, and where
  auto wait = [&](Task handle) -> Awaitable<void> {
    co_await handle.ended();
    resumed.emplace_back(bodyDone.load(), std::this_thread::get_id());
  };
  asio::co_spawn(main, wait(task), asio::detached);
  asio::co_spawn(main, wait(Task()), asio::detached);
  asio::co_spawn(
      main,
      [&]() -> Awaitable<void> {
        co_await sleepFor(5ms);
        asio::post(release->get_executor(), [release] { release->cancel(); });
        while (!task.finished()) co_await sleepFor(1ms);
        co_await wait(task);
      },
      asio::detached);
  main.run();
  pool.join();
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_FALSE(resumed[0].first);  // no task: at once
  for (std::size_t i = 1; i < resumed.size(); ++i) {
    EXPECT_TRUE(resumed[i].first) << i;
    EXPECT_EQ(resumed[i].second, mainThread) << i;
  }
  EXPECT_TRUE(task.finished());
}

TEST(TaskEndedTest, CancellingTheWaiterEndsOnlyTheWait) {
  asio::io_context io;
  bool bodyEnded = false;
  Task sleeper = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await sleepFor(1h);
    } catch (...) {
    }
    bodyEnded = true;
  });
  std::exception_ptr waitOutcome;
  bool sleeperRanOnAfterTheWait = false;
  Task waiter = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
    try {
      co_await sleeper.ended();
    } catch (...) {
      waitOutcome = std::current_exception();
    }
    sleeperRanOnAfterTheWait = !sleeper.finished();
    sleeper.cancel();
  });
  asio::steady_timer later(io, 5ms);
  later.async_wait([&](auto) { waiter.cancel(); });
  io.run();
  EXPECT_TRUE(isCancellationError(waitOutcome));
  EXPECT_TRUE(sleeperRanOnAfterTheWait);
  EXPECT_TRUE(bodyEnded);
}

// Waits until `done` holds or the patience runs out; a lost wake-up shows as a count short.
bool waitFor(const std::function<bool()>& done, std::chrono::steady_clock::duration patience = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// On a pool without a strand a task ends on one thread while its waiter starts waiting on
// another: no wake-up may be lost between the two.
TEST(TaskEndedTest, EveryWaiterOnAMultiThreadedExecutorIsWoken) {
  asio::thread_pool pool(4);
  constexpr int rounds = 100000;
  std::atomic<int> woken{0};
  for (int i = 0; i < rounds; ++i) {
    Task task = spawnTask(pool.get_executor(), []() -> Awaitable<void> { co_return; });
    asio::co_spawn(
        pool,
        [task, &woken]() -> Awaitable<void> {
          co_await task.ended();
          ++woken;
        },
        asio::detached);
  }
  EXPECT_TRUE(waitFor([&] { return woken.load() == rounds; })) << woken.load() << " of " << rounds << " woken";
  pool.stop();  // abandons a wait that would never end
  pool.join();
}

// The same for the race of an operation against its limit: the timer's handler, the
// operation and the caller run on different threads of the pool, and the two end about at
// once. Each race gives one of its two outcomes, and its caller always resumes.
TEST(WithTimeoutTest, RacesOnAMultiThreadedExecutorEachEndOnce) {
  asio::thread_pool pool(4);
  constexpr int rounds = 2000;
  std::atomic<int> succeeded{0}, timedOut{0}, other{0};
  for (int i = 0; i < rounds; ++i) {
    const auto limit = std::chrono::microseconds(i % 200);
    const auto work = std::chrono::microseconds((i * 7) % 200);
    asio::co_spawn(
        pool,
        [&, limit, work]() -> Awaitable<void> {
          try {
            const int value = co_await withTimeout<int>(
                limit,
                [](auto work) -> Awaitable<int> {
                  co_await sleepFor(work);
                  co_return 7;
                }(work),
                timeoutError);
            (value == 7 ? succeeded : other)++;
          } catch (const TimeoutError&) {
            ++timedOut;
          } catch (...) {
            ++other;
          }
        },
        asio::detached);
  }
  EXPECT_TRUE(waitFor([&] { return succeeded + timedOut + other == rounds; }))
      << succeeded.load() + timedOut.load() + other.load() << " of " << rounds << " ended";
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(timedOut.load(), 0);
  pool.stop();
  pool.join();
}

TEST(RunBlockingTest, TheCallersExecutorGoesOnWhileTheWorkBlocks) {
  asio::io_context main;
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workedOn, resumedOn;
  std::exception_ptr outcome;
  asio::co_spawn(
      main,
      [&]() -> Awaitable<void> {
        // The work waits for a flag that only a handler on the caller's executor sets.
        std::atomic<bool> answered{false};
        asio::post(main, [&] { answered = true; });
        co_await runBlocking([&] {
          workedOn = std::this_thread::get_id();
          while (!answered) std::this_thread::yield();
        });
        resumedOn = std::this_thread::get_id();
        try {
          co_await runBlocking([] { throw std::logic_error("blocked"); });
        } catch (...) {
          outcome = std::current_exception();
        }
      },
      asio::detached);
  main.run();
  EXPECT_NE(workedOn, std::thread::id());
  EXPECT_NE(workedOn, mainThread);
  EXPECT_EQ(resumedOn, mainThread);
  EXPECT_TRUE(holds<std::logic_error>(outcome));
}

}  // namespace
}  // namespace tarn
