/*
 * Serialises log output under one mutex: each line goes whole to the installed sink, or else to
 * stdout and is flushed.
 */
#include "Log.h"

#include <cstdio>
#include <mutex>

namespace tarn {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogSink& sinkStorage() {
  static LogSink sink;
  return sink;
}

}  // namespace

void logLine(std::string_view text) {
  std::lock_guard lock(logMutex());
  // The sink runs under the lock, so a sink must not call logLine itself.
  if (const LogSink& sink = sinkStorage()) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(sinkStorage());
  sinkStorage() = std::move(sink);
  return previous;
}

}  // namespace tarn
