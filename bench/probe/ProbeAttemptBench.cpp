// One probe attempt of the real prober against the device emulator over loopback: the
// latency of sequential attempts against one device, and the wall time of probing many
// devices at once. Every attempt must read the device's name; failures are listed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Log.h"
#include "tests/support/EmulatorProcess.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int warmUpAttempts = 20;
constexpr int sequentialAttempts = 1000;
constexpr int deviceCount = 200;
constexpr int concurrentRounds = 5;
constexpr double medianGoalMicros = 1000;
constexpr double concurrentGoalMillis = 200;

struct Device {
  std::string name;
  DiscoveredService record;
};

std::vector<Device> startDevices(test::EmulatorProcess& emulator) {
  std::vector<Device> devices;
  for (const auto& d : emulator.waitReady()) {
    devices.push_back({d.name, DiscoveredService::manualEntry(d.name, d.address, d.port, TransportProtocol::tcp)});
  }
  return devices;
}

// One attempt; an empty text when it read the device's name, else what went wrong.
Awaitable<std::string> attempt(OCADeviceProber& prober, const Device& device) {
  try {
    const DeviceProbeResult result = co_await prober.probe(device.record);
    if (result.name == device.name) co_return std::string();
    co_return "read \"" + result.name + "\" from \"" + device.name + "\"";
  } catch (const std::exception& e) {
    co_return e.what();
  } catch (...) {
    co_return "unknown error";
  }
}

struct Sample {
  Clock::duration latency;
  std::string error;
};

// `count` attempts one after another on one task.
std::vector<Sample> probeInSequence(OCADeviceProber& prober, const Device& device, int count) {
  std::vector<Sample> samples;
  samples.reserve(count);
  std::promise<void> finished;
  auto done = finished.get_future();
  spawnTask(asio::make_strand(backgroundPool()), [&]() -> Awaitable<void> {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      std::string error = co_await attempt(prober, device);
      samples.push_back({Clock::now() - start, std::move(error)});
    }
    finished.set_value();
  });
  done.wait();
  return samples;
}

// Starts one task per device at once; returns the time until the last attempt ended.
Clock::duration probeAllAtOnce(OCADeviceProber& prober, const std::vector<Device>& devices,
                               std::vector<std::string>& errors) {
  errors.assign(devices.size(), {});
  std::atomic<std::size_t> remaining = devices.size();
  std::promise<Clock::time_point> lastEnded;
  auto ended = lastEnded.get_future();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    spawnTask(asio::make_strand(backgroundPool()), [&, i]() -> Awaitable<void> {
      errors[i] = co_await attempt(prober, devices[i]);
      if (--remaining == 0) lastEnded.set_value(Clock::now());
    });
  }
  return ended.get() - start;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction `q` of an ascending list.
double quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints the failures grouped by text; returns their number.
int reportFailures(const std::vector<std::string>& errors) {
  std::map<std::string, int> byText;
  int total = 0;
  for (const auto& e : errors) {
    if (e.empty()) continue;
    ++byText[e];
    ++total;
  }
  std::printf("  failed attempts: %d of %zu\n", total, errors.size());
  for (const auto& [text, n] : byText) std::printf("    %dx %s\n", n, text.c_str());
  return total;
}

int run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known, piped or not
  setLogSink([](std::string_view) {});  // the prober's two lines per attempt would dominate
  OCADeviceProber prober;
  int failures = 0;

  {
    test::EmulatorProcess emulator({"--device", "Stage Left"});
    const Device device = startDevices(emulator).at(0);
    probeInSequence(prober, device, warmUpAttempts);
    const auto samples = probeInSequence(prober, device, sequentialAttempts);

    std::vector<double> latencies;
    std::vector<std::string> errors;
    for (const auto& s : samples) {
      latencies.push_back(micros(s.latency));
      errors.push_back(s.error);
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = quantile(latencies, 0.5);
    std::printf("sequential: %d attempts against one device (after %d warm-up attempts)\n", sequentialAttempts,
                warmUpAttempts);
    std::printf("  median %.0f us, p99 %.0f us, min %.0f us, max %.0f us\n", median, quantile(latencies, 0.99),
                latencies.front(), latencies.back());
    std::printf("  goal: median < %.0f us: %s\n", medianGoalMicros, verdict(median < medianGoalMicros));
    failures += reportFailures(errors);
  }

  {
    std::vector<std::string> args;
    char name[32];
    for (int i = 1; i <= deviceCount; ++i) {
      std::snprintf(name, sizeof name, "Stagebox %03d", i);
      args.insert(args.end(), {"--device", name});
    }
    test::EmulatorProcess emulator(args);
    const std::vector<Device> devices = startDevices(emulator);

    std::printf("concurrent: %zu devices probed at once, %d rounds\n", devices.size(), concurrentRounds);
    std::vector<double> rounds;
    std::vector<std::string> errors, allErrors;
    for (int round = 1; round <= concurrentRounds; ++round) {
      rounds.push_back(millis(probeAllAtOnce(prober, devices, errors)));
      allErrors.insert(allErrors.end(), errors.begin(), errors.end());
      std::printf("  round %d: %.1f ms\n", round, rounds.back());
      std::this_thread::sleep_for(100ms);  // lets the round's unawaited disconnects finish
    }
    std::sort(rounds.begin(), rounds.end());
    const double median = quantile(rounds, 0.5);
    std::printf("  median %.1f ms\n", median);
    std::printf("  goal: all names < %.0f ms: %s\n", concurrentGoalMillis, verdict(median < concurrentGoalMillis));
    failures += reportFailures(allErrors);
  }

  setLogSink({});
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarn

int main() { return tarn::run(); }
