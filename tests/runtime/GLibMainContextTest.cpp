#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/GLibMainContext.h"
#include "platform/runtime/Task.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// A private GLib context and loop per test, iterated on the test's thread like GTK's.
struct GLibLoop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GLibMainContext main{context};

  ~GLibLoop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }
  void quit() { g_main_loop_quit(loop); }
};

TEST(GLibMainContextTest, BackgroundCoroutinesHopToTheLoopThreadInOrder) {
  GLibLoop glib;
  asio::thread_pool pool(2);
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Executor main = glib.main.get_executor();

  asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> Awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          const int echoed = co_await runOnMain(main, [&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            return i * 10;
          });
          EXPECT_EQ(echoed, i * 10);
        }
      },
      [&](std::exception_ptr) { asio::post(main, [&] { glib.quit(); }); });
  glib.run();
  pool.join();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) EXPECT_EQ(id, loopThread);
}

TEST(GLibMainContextTest, ExecuteNeverRunsInlineAndMainActorCoroutinesCanSleep) {
  GLibLoop glib;
  bool inline_ran = false;
  bool inside = false;
  bool slept = false;
  Executor main = glib.main.get_executor();
  asio::post(main, [&] {
    inside = true;
    asio::post(main, [&] { inline_ran = inside; });
    inside = false;
  });
  asio::co_spawn(
      main,
      [&]() -> Awaitable<void> {
        co_await sleepFor(5ms);
        slept = true;
        glib.quit();
      },
      asio::detached);
  glib.run();
  EXPECT_FALSE(inline_ran);
  EXPECT_TRUE(slept);
}

// Work queued and never run is dropped with the context, before the services its handlers
// may hold (here a timer) go: a timer outliving its service is undefined behaviour.
TEST(GLibMainContextTest, QueuedWorkIsDroppedBeforeTheServicesItHolds) {
  GMainContext* context = g_main_context_new();
  bool dropped = false;
  {
    GLibMainContext main{context};
    auto timer = std::make_shared<asio::steady_timer>(main.get_executor());
    std::shared_ptr<void> witness(nullptr, [&](void*) { dropped = true; });
    asio::post(main.get_executor(), [timer, witness] {});
    timer.reset();
    witness.reset();
    EXPECT_FALSE(dropped);
  }
  EXPECT_TRUE(dropped);
  g_main_context_unref(context);
}

// A coroutine waiting on a timer when the context goes: shutting the timer service down
// abandons the wait, and the coroutine's frame, which holds the timer, is then freed
// through the executor. That too happens while the service still exists (the sanitizer
// build reports a timer that outlives its service).
TEST(GLibMainContextTest, AWaitAbandonedAtTheEndFreesItsFrameBeforeTheServices) {
  GMainContext* context = g_main_context_new();
  bool waiting = false;
  {
    GLibMainContext main{context};
    asio::co_spawn(
        main.get_executor(),
        [&]() -> Awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
          waiting = true;
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    for (int i = 0; i < 100 && !waiting; ++i) g_main_context_iteration(context, FALSE);
    ASSERT_TRUE(waiting);
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace tarn
