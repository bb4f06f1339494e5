/*
 * Checks that durationText writes a steady_clock duration as seconds with one decimal, rounded to
 * the nearest tenth.
 */
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/foundation/DurationText.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, SecondsWithOneDecimalRoundedToTheNearestTenth) {
  // Each case pairs a duration with its expected text; 9960ms is 9.96 seconds, which rounds up to
  // 10.0 and so carries into the next whole second.
  const std::pair<std::chrono::steady_clock::duration, std::string> cases[] = {
      {0s, "0.0 seconds"},      {5s, "5.0 seconds"},     {10s, "10.0 seconds"},
      {1h, "3600.0 seconds"},   {1500ms, "1.5 seconds"}, {1ms, "0.0 seconds"},  // below half a tenth
      {249ms, "0.2 seconds"},                                                   // down
      {251ms, "0.3 seconds"},                                                   // up
      {99999us, "0.1 seconds"},                                                 // up into the next tenth
      {9960ms, "10.0 seconds"},                                                 // up into the next second
  };
  for (const auto& [duration, text] : cases) {
    // On failure, the duration is shown in microseconds to identify the case.
    EXPECT_EQ(durationText(duration), text) << std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  }
}

}  // namespace
}  // namespace tarn
