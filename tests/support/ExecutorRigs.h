#pragma once

// The two ways a test runs the main actor and the background work: two io_contexts run by the
// test's thread in turns, or a GLib main context iterated by the test's thread (as in the
// program, where nothing posted to the main actor runs inline) with background work on a
// thread pool. A typed test over both catches code that relies on either.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <glib.h>

#include "platform/runtime/Asio.h"
#include "platform/runtime/GLibMainContext.h"

namespace tarn::test {

using namespace std::chrono_literals;

// How long runUntil waits for its condition before it gives up.
inline constexpr auto rigPatience = 10s;

// The main actor and the background executor on two io_contexts that the test's thread
// runs in turns.
struct IoContexts {
  asio::io_context main;
  asio::io_context background;

  Executor mainExecutor() { return main.get_executor(); }
  Executor backgroundExecutor() { return background.get_executor(); }

  bool runUntil(const std::function<bool()>& done) {
    auto mainGuard = asio::make_work_guard(main);
    auto backgroundGuard = asio::make_work_guard(background);
    const auto deadline = std::chrono::steady_clock::now() + rigPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      main.restart();
      background.restart();
      if (main.poll() + background.poll() == 0) std::this_thread::sleep_for(100us);
    }
    return done();
  }
  // From background work: the one thread is between the main actor's turns.
  void onMainFromTask(const std::function<void()>& f) { f(); }
};

// The main actor on a GLib main context iterated by the test's thread; background work on a pool.
struct GLibLoopAndPool {
  GMainContext* context = g_main_context_new();
  GLibMainContext glib{context};
  asio::thread_pool pool{2};

  ~GLibLoopAndPool() {
    // Tear-down has waited for every task; what is left belongs to a failed case.
    pool.stop();
    pool.join();
    g_main_context_unref(context);
  }

  Executor mainExecutor() { return glib.get_executor(); }
  Executor backgroundExecutor() { return pool.get_executor(); }

  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + rigPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(100us);
    }
    return done();
  }
  // From background work on a pool thread: runs f on the main actor and returns once it has.
  void onMainFromTask(const std::function<void()>& f) {
    std::promise<void> ran;
    asio::post(glib.get_executor(), [&] {
      f();
      ran.set_value();
    });
    ran.get_future().wait();
  }
};

// Both rigs, for TYPED_TEST_SUITE(Suite, Rigs, RigNames).
using Rigs = ::testing::Types<IoContexts, GLibLoopAndPool>;
struct RigNames {
  template <class Rig>
  static std::string GetName(int) {
    return std::is_same_v<Rig, IoContexts> ? "IoContexts" : "GLibLoopAndPool";
  }
};

}  // namespace tarn::test
