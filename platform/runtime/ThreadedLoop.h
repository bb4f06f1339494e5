#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/runtime/Asio.h"

namespace tarn {

// An io_context run by threads of its own, which start on first use, can be joined while
// the rest of the program goes on, and start again on the next use. The context outlives
// its threads, so the executors and strands made from it stay valid across a join.
class ThreadedLoop {
 public:
  // How the loop's threads are scheduled next to the main thread, which runs the window.
  enum class Priority {
    likeCreator,      // whatever the thread that starts them runs at
    belowMainThread,  // a nice value backgroundNiceIncrement above the main thread's
  };
  static constexpr int backgroundNiceIncrement = 10;

  // No thread starts before ensureRunning().
  explicit ThreadedLoop(unsigned threadCount, Priority priority = Priority::likeCreator);
  // Stops and joins the threads without waiting for their work; what is still queued is
  // destroyed with the context.
  ~ThreadedLoop();
  ThreadedLoop(const ThreadedLoop&) = delete;
  ThreadedLoop& operator=(const ThreadedLoop&) = delete;

  asio::io_context& context() { return context_; }

  // Starts the threads unless they run. During a join it does nothing: work queued then is
  // run by the join's drain or left for the next start.
  void ensureRunning();

  // Lets the threads finish the work there is and end. Work still left at `deadline` is
  // not waited for: the loop is stopped and that work stays queued, undone, until the loop
  // runs again. Returns whether the work ran out by itself. Blocks, so call it from a
  // thread of its own, never from the loop's: work that waits on the caller would hold
  // the drain until the deadline.
  bool join(std::chrono::steady_clock::time_point deadline);

  // Whether threads run the loop now.
  bool isRunning() const;

 private:
  void startThreads();  // under mutex_

  const unsigned threadCount_;
  asio::io_context context_;  // told when one thread runs it: work it posts to itself then wakes no one
  const Priority priority_;

  mutable std::mutex mutex_;
  std::condition_variable threadEnded_;
  std::vector<std::thread> threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive_;
  unsigned inRun_ = 0;  // threads that have not yet returned from run()
  bool joining_ = false;
  std::atomic<bool> running_{false};  // read without the lock on the way in
};

}  // namespace tarn
