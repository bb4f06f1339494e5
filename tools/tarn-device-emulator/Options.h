/*
 * Declares the settings parseCommandLine builds for each emulated device, the Behaviour it shows
 * towards clients, and UsageError, which carries the one-line reason for a bad command line.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emulator {

enum class Behaviour { Normal, EmptyName, Status, Silent, Close, Garbage, Slow };

struct DeviceConfig {
  std::string name;
  std::string address = "127.0.0.1";
  // Port 0 lets the system pick a free port when the acceptor binds.
  std::uint16_t port = 0;
  Behaviour behaviour = Behaviour::Normal;
  std::uint8_t status = 0;             // Behaviour::Status
  std::chrono::milliseconds delay{0};  // Behaviour::Slow
  std::vector<std::string> publishTypes;
  std::vector<std::string> txt;  // KEY=VALUE
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

extern const char* const kUsage;

// Throws UsageError with a one-line reason.
std::vector<DeviceConfig> parseCommandLine(int argc, char** argv);

}  // namespace emulator
