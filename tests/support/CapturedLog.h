/*
 * Swaps in a log sink that appends each line to a mutex-guarded vector while the object lives,
 * then restores the sink it displaced.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Log.h"

namespace tarn::test {

// Collects log lines for the lifetime of the object instead of printing them.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink captures this, which is why copying is deleted.
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { setLogSink(std::move(previous_)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Returns a copy, so callers read it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace tarn::test
