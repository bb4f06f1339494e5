#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/Task.h"
#include "platform/runtime/WakeSignal.h"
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
// stop before the operation ended.
TEST(WithTimeoutTest, CancellingTheCallerEndsItWithTheCancellationError) {
  struct Case {
    const char* what;
    std::function<Awaitable<void>()> operation;
    bool operationSucceeds;
  };
  const Case cases[] = {
      {"an operation that stops", [] { return sleepFor(1h); }, false},
      {"an operation that ignores it and succeeds",
       []() -> Awaitable<void> {
         // Goes on until the cancellation has reached it, then returns as if it had not.
         co_await asio::this_coro::throw_if_cancelled(false);
         while ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         }
       },
       true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::exception_ptr outcome;
    bool returned = false;
    bool operationSucceeded = false;
    Task task = spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      auto operation = [&]() -> Awaitable<void> {
        // The cancel is posted, so it reaches the operation once it is under way.
        task.cancel();
        co_await c.operation();
        operationSucceeded = true;
      };
      try {
        co_await withTimeout<void>(1h, operation(), timeoutError);
        returned = true;
      } catch (...) {
        outcome = std::current_exception();
      }
    });
    io.run();
    EXPECT_EQ(operationSucceeded, c.operationSucceeds) << c.what;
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
  const Executor strand = asio::make_strand(pool);
  WakeSignal release(strand);  // keeps a wake that comes before the body waits
  std::atomic<bool> bodyDone{false};
  Task task = spawnTask(strand, [&]() -> Awaitable<void> {
    co_await release.wait();
    bodyDone = true;
  });
  // Two waiters, one of them arriving after the end, and the handle of no task at all. The
  // release comes from the main executor after the first waiter has begun.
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
        release.wake();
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

// Waits until `count` reaches `target`. A busy machine only makes it take longer: it gives
// up once the count has stood still for the whole patience, so a lost wake-up shows as a
// count short.
bool waitForCount(const std::atomic<int>& count, int target, std::chrono::steady_clock::duration patience = 30s) {
  int seen = count;
  auto lastProgress = std::chrono::steady_clock::now();
  while (seen < target) {
    std::this_thread::sleep_for(1ms);
    const auto now = std::chrono::steady_clock::now();
    if (const int current = count; current != seen) {
      seen = current;
      lastProgress = now;
    } else if (now - lastProgress > patience) {
      return false;
    }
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
  EXPECT_TRUE(waitForCount(woken, rounds)) << woken.load() << " of " << rounds << " woken";
  pool.stop();  // abandons a wait that would never end
  pool.join();
}

// The same for the race of an operation against its limit: the timer's handler, the
// operation and the caller run on different threads of the pool, and in most races the two
// end about at once. Each race gives one of its two outcomes, and its caller resumes once.
TEST(WithTimeoutTest, RacesOnAMultiThreadedExecutorEachEndOnce) {
  enum Outcome { none, succeeded, timedOut, other };
  struct Race {
    std::chrono::steady_clock::duration limit, work;
    Outcome expected;  // none where either may win
  };
  // One race of each outcome, then the close ones.
  std::vector<Race> races = {{1h, 0s, succeeded}, {0s, 1h, timedOut}};
  for (int i = 0; i < 2000; ++i) {
    races.push_back({std::chrono::microseconds(i % 200), std::chrono::microseconds((i * 7) % 200), none});
  }
  std::vector<std::atomic<Outcome>> outcomes(races.size());
  std::vector<std::atomic<int>> resumptions(races.size());
  std::atomic<int> ended{0};
  asio::thread_pool pool(4);  // after what its handlers use: joined before they go
  for (std::size_t i = 0; i < races.size(); ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> Awaitable<void> {
          Outcome outcome = other;
          try {
            const int value = co_await withTimeout<int>(
                races[i].limit,
                [](auto work) -> Awaitable<int> {
                  co_await sleepFor(work);
                  co_return 7;
                }(races[i].work),
                timeoutError);
            if (value == 7) outcome = succeeded;
          } catch (const TimeoutError&) {
            outcome = timedOut;
          } catch (...) {
          }
          outcomes[i] = outcome;
          ++resumptions[i];
          ++ended;
        },
        asio::detached);
  }
  const int count = static_cast<int>(races.size());
  ASSERT_TRUE(waitForCount(ended, count)) << ended.load() << " of " << count << " ended";
  for (std::size_t i = 0; i < races.size(); ++i) {
    ASSERT_EQ(resumptions[i].load(), 1) << "race " << i;
    ASSERT_NE(outcomes[i].load(), other) << "race " << i;
    if (races[i].expected != none) EXPECT_EQ(outcomes[i].load(), races[i].expected) << "race " << i;
  }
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
