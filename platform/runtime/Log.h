#pragma once

#include <functional>
#include <string_view>

namespace tarn {

// Writes one whole line (text plus a line break) to standard output and flushes it.
// Safe from any thread; lines never interleave.
void logLine(std::string_view text);

// Where log lines go instead of standard output (tests); an empty function restores stdout.
// Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace tarn
