#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace emulator {

// Whole lines to stdout, flushed at once: a test reading our output must never see
// half a line, and three threads (network, stdin, Avahi) write here.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

inline void logError(const std::string& text) {
  std::fprintf(stderr, "tarn-device-emulator: %s\n", text.c_str());
}

}  // namespace emulator
