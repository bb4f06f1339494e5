#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/Task.h"
#include "platform/runtime/ThreadedLoop.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work on the loop that hops to a main actor twice on its way out: a join that blocked
// the main actor, or gave up on the work, would leave `hops` short.
TEST(ThreadedLoopTest, AJoinLetsWorkThatHopsToTheMainActorFinish) {
  ThreadedLoop loop(2);
  loop.ensureRunning();
  asio::io_context main;
  std::atomic<int> hops{0};
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(asio::make_strand(loop.context()), [&]() -> Awaitable<void> {
      co_await sleepFor(5ms);
      co_await runOnMain(main.get_executor(), [&] { ++hops; });
      co_await sleepFor(5ms);
      co_await runOnMain(main.get_executor(), [&] { ++hops; });
    }, asio::detached);
  }
  std::optional<bool> drained;
  asio::co_spawn(main, [&]() -> Awaitable<void> {
    co_await runBlocking([&] { drained = loop.join(Clock::now() + 60s); });
  }, asio::detached);
  main.run();
  EXPECT_EQ(drained, true);
  EXPECT_EQ(hops, 8);
  EXPECT_FALSE(loop.isRunning());
}

// Work that would outlast the deadline is stopped, kept undone, and runs on once the loop
// is started again.
TEST(ThreadedLoopTest, WorkLeftAtTheDeadlineIsStoppedAndKeptForTheNextStart) {
  ThreadedLoop loop(1);
  loop.ensureRunning();
  auto timer = std::make_shared<asio::steady_timer>(loop.context(), 1h);
  std::atomic<bool> waited{false};
  std::promise<boost::system::error_code> outcome;
  timer->async_wait([&](boost::system::error_code ec) {
    waited = true;
    outcome.set_value(ec);
  });
  EXPECT_FALSE(loop.join(Clock::now() + 20ms));
  EXPECT_FALSE(loop.isRunning());
  EXPECT_FALSE(waited);

  loop.ensureRunning();
  asio::post(loop.context(), [timer] { timer->cancel(); });
  auto ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);  // a hang guard only
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
  EXPECT_TRUE(loop.join(Clock::now() + 60s));
  // Joining a joined loop has nothing to do.
  EXPECT_TRUE(loop.join(Clock::now()));
}

}  // namespace
}  // namespace tarn
