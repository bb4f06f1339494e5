#include "DurationText.h"

#include <cstdint>
#include <ratio>

namespace tarn {

std::string durationText(std::chrono::steady_clock::duration duration) {
  // Integer tenths, so a process locale with a decimal comma cannot change the text.
  const auto tenths = std::chrono::round<std::chrono::duration<std::int64_t, std::deci>>(duration).count();
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " seconds";
}

}  // namespace tarn
