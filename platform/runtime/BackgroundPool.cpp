#include "BackgroundPool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

struct Lanes {
  std::vector<std::unique_ptr<ThreadedLoop>> loops;
  std::atomic<unsigned> next{0};
};

Lanes& lanes() {
  // Never destroyed, like the pool.
  static Lanes* lanes = [] {
    auto* made = new Lanes;
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      made->loops.push_back(std::make_unique<ThreadedLoop>(1, ThreadedLoop::Priority::belowMainThread));
    }
    return made;
  }();
  static const struct StopAtExit {
    ~StopAtExit() {
      for (auto& loop : lanes->loops) loop->join(std::chrono::steady_clock::now());
    }
  } stopAtExit;
  return *lanes;
}

}  // namespace

asio::io_context& backgroundPool() {
  auto& loop = pool();
  loop.ensureRunning();
  return loop.context();
}

Executor backgroundLane() {
  auto& all = lanes();
  auto& loop = *all.loops[all.next.fetch_add(1, std::memory_order_relaxed) % all.loops.size()];
  loop.ensureRunning();
  return loop.context().get_executor();
}

bool joinBackgroundPool(std::chrono::steady_clock::time_point deadline) {
  // The pool first: its tasks may wait for work on the lanes, which go on meanwhile.
  bool drained = pool().join(deadline);
  for (auto& loop : lanes().loops) drained = loop->join(deadline) && drained;
  return drained;
}

}  // namespace tarn
