#include "ThreadedLoop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarn {

namespace {

// Nice values are per thread on Linux. The main thread's id is the process id, so
// PRIO_PROCESS with getpid() reads the main thread's value, not the whole process's.
// A thread only ever lowers its own priority here, which needs no privilege; one that
// already runs lower keeps its value.
void runBelowMainThread() {
  errno = 0;
  const int mainNice = ::getpriority(PRIO_PROCESS, ::getpid());
  if (mainNice == -1 && errno != 0) return;
  errno = 0;
  const int ownNice = ::getpriority(PRIO_PROCESS, ::gettid());
  if (ownNice == -1 && errno != 0) return;
  const int target = std::min(19, mainNice + ThreadedLoop::backgroundNiceIncrement);
  if (target > ownNice) ::setpriority(PRIO_PROCESS, ::gettid(), target);
}

}  // namespace

ThreadedLoop::ThreadedLoop(unsigned threadCount, Priority priority)
    : threadCount_(std::max(1u, threadCount)),
      context_(threadCount_ == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      priority_(priority) {}

ThreadedLoop::~ThreadedLoop() {
  join(std::chrono::steady_clock::now());
}

void ThreadedLoop::ensureRunning() {
  if (running_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (joining_ || !threads_.empty()) return;
  startThreads();
}

bool ThreadedLoop::isRunning() const {
  std::lock_guard lock(mutex_);
  return !threads_.empty() && !joining_;
}

void ThreadedLoop::startThreads() {
  // After a join the context is stopped, whether it ran out of work or was told to.
  context_.restart();
  keepAlive_.emplace(context_.get_executor());
  inRun_ = threadCount_;
  for (unsigned i = 0; i < threadCount_; ++i) {
    threads_.emplace_back([this] {
      if (priority_ == Priority::belowMainThread) runBelowMainThread();
      context_.run();
      std::lock_guard lock(mutex_);
      --inRun_;
      threadEnded_.notify_all();
    });
  }
  running_.store(true, std::memory_order_release);
}

bool ThreadedLoop::join(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> threads;
  bool drained = true;
  {
    std::unique_lock lock(mutex_);
    // One join at a time; a second caller waits for the first and finds nothing to do.
    threadEnded_.wait(lock, [this] { return !joining_; });
    if (threads_.empty()) return true;
    joining_ = true;
    running_.store(false, std::memory_order_release);
    // Without the loop's own work, run() returns once the real work is gone.
    keepAlive_.reset();
    drained = threadEnded_.wait_until(lock, deadline, [this] { return inRun_ == 0; });
    if (!drained) {
      context_.stop();
      threadEnded_.wait(lock, [this] { return inRun_ == 0; });
    }
    threads = std::move(threads_);
    threads_.clear();
  }
  // Outside the lock: a thread on its way out takes it once more.
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(mutex_);
    joining_ = false;
  }
  threadEnded_.notify_all();
  return drained;
}

}  // namespace tarn
