#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/BackgroundPool.h"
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
    asio::co_spawn(
        asio::make_strand(loop.context()),
        [&]() -> Awaitable<void> {
          co_await sleepFor(5ms);
          co_await runOnMain(main.get_executor(), [&] { ++hops; });
          co_await sleepFor(5ms);
          co_await runOnMain(main.get_executor(), [&] { ++hops; });
        },
        asio::detached);
  }
  std::optional<bool> drained;
  asio::co_spawn(
      main, [&]() -> Awaitable<void> { co_await runBlocking([&] { drained = loop.join(Clock::now() + 60s); }); },
      asio::detached);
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

// A thread's nice value as the kernel reports it: field 19 of its stat line.
int niceOfThread(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(file, line);
  // The command name in brackets may hold spaces; the fields after it start at field 3.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
}

// The nice value of the thread that runs `executor`'s next handler.
int niceOfThreadRunning(const Executor& executor) {
  std::promise<int> nice;
  asio::post(executor, [&] { nice.set_value(niceOfThread(::gettid())); });
  auto value = nice.get_future();
  if (value.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the loop never ran");
  return value.get();
}

// The background pool and its lanes run below the main thread, which keeps its own
// priority; a loop made without a priority runs like the thread that started it (this one,
// the main thread).
TEST(ThreadedLoopTest, TheBackgroundPoolRunsBelowTheMainThread) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the test must run on the main thread";
  const int mainNice = niceOfThread(::getpid());
  const int backgroundNice = std::min(19, mainNice + ThreadedLoop::backgroundNiceIncrement);

  EXPECT_EQ(niceOfThreadRunning(backgroundPool().get_executor()), backgroundNice);
  EXPECT_EQ(niceOfThreadRunning(backgroundLane()), backgroundNice);
  EXPECT_EQ(niceOfThread(::getpid()), mainNice);

  ThreadedLoop plain(1);
  plain.ensureRunning();
  EXPECT_EQ(niceOfThreadRunning(plain.context().get_executor()), mainNice);
  EXPECT_TRUE(plain.join(Clock::now() + 60s));
}

}  // namespace
}  // namespace tarn
