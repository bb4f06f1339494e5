#include "BackgroundPool.h"

#include <algorithm>
#include <thread>

#include "platform/runtime/ThreadedLoop.h"

namespace tarn {

namespace {

ThreadedLoop& pool() {
  // Never destroyed: work still queued at exit would otherwise be destroyed, and its
  // frames would run their clean-up against statics that have gone.
  // Below the window's thread: a burst of probes must not take the CPU from the window.
  static ThreadedLoop* loop =
      new ThreadedLoop(std::max(4u, std::thread::hardware_concurrency()), ThreadedLoop::Priority::belowMainThread);
  // Threads still running at exit are stopped before the statics they may use go.
  static const struct StopAtExit {
    ~StopAtExit() { loop->join(std::chrono::steady_clock::now()); }
  } stopAtExit;
  return *loop;
}

}  // namespace

asio::io_context& backgroundPool() {
  auto& loop = pool();
  loop.ensureRunning();
  return loop.context();
}

bool joinBackgroundPool(std::chrono::steady_clock::time_point deadline) { return pool().join(deadline); }

}  // namespace tarn
