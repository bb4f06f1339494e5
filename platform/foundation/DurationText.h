#pragma once

#include <chrono>
#include <string>

namespace tarn {

// A duration as seconds with one decimal, rounded to the nearest tenth: "5.0 seconds",
// "0.2 seconds". The same text under every C locale (never a decimal comma).
std::string durationText(std::chrono::steady_clock::duration duration);

}  // namespace tarn
