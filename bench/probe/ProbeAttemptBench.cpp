// One probe attempt of the real prober against the device emulator over loopback, side by
// side with a plain blocking-socket client that does the same on the same OCP.1 codec
// (connect, GetDeviceName, close): the latency of sequential attempts against one device,
// and the wall time of probing many devices at once. The goals are the prober's figures
// over the blocking client's from the same run. The blocking client's threads run at the
// background pool's priority, so a loaded machine weighs on both alike. Every attempt must
// read the device's name; failures are listed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/aes70/Ocp1Codec.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/ThreadedLoop.h"
#include "tests/support/EmulatorProcess.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int warmUpAttempts = 20;
constexpr int sequentialAttempts = 1000;
constexpr int sequentialBlocks = 10;  // the two clients take turns, a block each
constexpr int deviceCount = 200;
constexpr int concurrentRounds = 11;
constexpr double sequentialGoalRatio = 4;
constexpr double concurrentGoalRatio = 2;

struct Device {
  std::string name;
  std::string address;
  std::uint16_t port;
  DiscoveredService record;
};

std::vector<Device> startDevices(test::EmulatorProcess& emulator) {
  std::vector<Device> devices;
  for (const auto& d : emulator.waitReady()) {
    devices.push_back(
        {d.name, d.address, d.port, DiscoveredService::manualEntry(d.name, d.address, d.port, TransportProtocol::tcp)});
  }
  return devices;
}

// --- the prober ---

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

// --- the blocking reference client ---

// Puts the calling thread where the background pool's threads are.
void runAtPoolPriority() {
  const int mainNice = ::getpriority(PRIO_PROCESS, ::getpid());
  ::setpriority(PRIO_PROCESS, ::gettid(), std::min(19, mainNice + ThreadedLoop::backgroundNiceIncrement));
}

bool sendAll(int fd, const aes70::Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

bool receiveAll(int fd, aes70::Bytes& into, std::size_t length) {
  into.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd, into.data() + got, length - got, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

// Connects, asks for the device name, reads PDUs until its response, closes. An empty
// text when it read the device's name, else what went wrong.
std::string blockingAttempt(const Device& device) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(device.port);
  if (::inet_pton(AF_INET, device.address.c_str(), &peer.sin_addr) != 1) return "not an IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  constexpr std::uint32_t handle = 1;
  const aes70::Command command{
      handle, aes70::kDeviceManagerONo, aes70::kGetDeviceNameLevel, aes70::kGetDeviceNameIndex, 0, {}};
  if (!sendAll(fd, aes70::encodeCommands(std::span<const aes70::Command>(&command, 1), true))) return "send failed";
  try {
    aes70::Bytes header, body;
    for (;;) {
      if (!receiveAll(fd, header, aes70::kPduHeaderSize)) return "connection ended";
      const aes70::PduHeader parsed = aes70::decodeHeader(header);
      if (!receiveAll(fd, body, parsed.bodyLength())) return "connection ended";
      for (const auto& response : aes70::decodePduBody(parsed, body).responses) {
        if (response.handle != handle) continue;
        if (response.status != std::uint8_t(aes70::Status::OK)) return "status " + std::to_string(response.status);
        std::size_t offset = 0;
        const std::string name = aes70::readString(response.parameters, offset);
        if (name == device.name) return {};
        return "read \"" + name + "\" from \"" + device.name + "\"";
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<Sample> blockingInSequence(const Device& device, int count) {
  std::vector<Sample> samples;
  samples.reserve(count);
  std::thread([&] {
    runAtPoolPriority();
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      std::string error = blockingAttempt(device);
      samples.push_back({Clock::now() - start, std::move(error)});
    }
  }).join();
  return samples;
}

// One thread per device, all started before the clock and released together; returns the
// time until the last attempt ended.
Clock::duration blockingAllAtOnce(const std::vector<Device>& devices, std::vector<std::string>& errors) {
  errors.assign(devices.size(), {});
  std::barrier start(std::ptrdiff_t(devices.size() + 1));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    threads.emplace_back([&, i] {
      runAtPoolPriority();
      start.arrive_and_wait();
      errors[i] = blockingAttempt(devices[i]);
    });
  }
  const auto begin = Clock::now();
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  return Clock::now() - begin;
}

// --- reporting ---

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value at fraction `q` of an ascending list.
double quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

// Prints the failures grouped by text; returns their number.
int reportFailures(const char* client, const std::vector<std::string>& errors) {
  std::map<std::string, int> byText;
  int total = 0;
  for (const auto& e : errors) {
    if (e.empty()) continue;
    ++byText[e];
    ++total;
  }
  std::printf("  %s failed attempts: %d of %zu\n", client, total, errors.size());
  for (const auto& [text, n] : byText) std::printf("    %dx %s\n", n, text.c_str());
  return total;
}

struct Latencies {
  std::vector<double> micros;
  std::vector<std::string> errors;
  void add(const std::vector<Sample>& samples) {
    for (const auto& s : samples) {
      micros.push_back(tarn::micros(s.latency));
      errors.push_back(s.error);
    }
  }
  double median() {
    std::sort(micros.begin(), micros.end());
    return quantile(micros, 0.5);
  }
  void print(const char* client) {
    const double m = median();
    std::printf("  %-8s median %.0f us, p99 %.0f us, min %.0f us, max %.0f us\n", client, m, quantile(micros, 0.99),
                micros.front(), micros.back());
  }
};

int run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known, piped or not
  setLogSink([](std::string_view) {});       // the prober's two lines per attempt would dominate
  OCADeviceProber prober;
  int failures = 0;

  {
    test::EmulatorProcess emulator({"--device", "Stage Left"});
    const Device device = startDevices(emulator).at(0);
    probeInSequence(prober, device, warmUpAttempts);
    blockingInSequence(device, warmUpAttempts);

    Latencies probed, blocking;
    const int perBlock = sequentialAttempts / sequentialBlocks;
    for (int block = 0; block < sequentialBlocks; ++block) {
      blocking.add(blockingInSequence(device, perBlock));
      probed.add(probeInSequence(prober, device, perBlock));
    }
    std::printf("sequential: %d attempts of each client against one device (after %d warm-up attempts)\n",
                sequentialAttempts, warmUpAttempts);
    probed.print("prober");
    blocking.print("blocking");
    const double ratio = probed.median() / blocking.median();
    std::printf("  prober / blocking: %.1fx; goal <= %.0fx: %s\n", ratio, sequentialGoalRatio,
                verdict(ratio <= sequentialGoalRatio));
    failures += reportFailures("prober", probed.errors);
    failures += reportFailures("blocking", blocking.errors);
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

    std::printf("concurrent: %zu devices probed at once, %d rounds of each client\n", devices.size(), concurrentRounds);
    std::vector<double> probedRounds, blockingRounds;
    std::vector<std::string> errors, probedErrors, blockingErrors;
    for (int round = 1; round <= concurrentRounds; ++round) {
      blockingRounds.push_back(millis(blockingAllAtOnce(devices, errors)));
      blockingErrors.insert(blockingErrors.end(), errors.begin(), errors.end());
      std::this_thread::sleep_for(100ms);
      probedRounds.push_back(millis(probeAllAtOnce(prober, devices, errors)));
      probedErrors.insert(probedErrors.end(), errors.begin(), errors.end());
      std::printf("  round %d: prober %.1f ms, blocking %.1f ms\n", round, probedRounds.back(), blockingRounds.back());
      std::this_thread::sleep_for(100ms);  // lets the round's unawaited disconnects finish
    }
    std::sort(probedRounds.begin(), probedRounds.end());
    std::sort(blockingRounds.begin(), blockingRounds.end());
    const double probedMedian = quantile(probedRounds, 0.5);
    const double blockingMedian = quantile(blockingRounds, 0.5);
    std::printf("  median: prober %.1f ms, blocking %.1f ms\n", probedMedian, blockingMedian);
    const double ratio = probedMedian / blockingMedian;
    std::printf("  prober / blocking: %.1fx; goal <= %.0fx: %s\n", ratio, concurrentGoalRatio,
                verdict(ratio <= concurrentGoalRatio));
    failures += reportFailures("prober", probedErrors);
    failures += reportFailures("blocking", blockingErrors);
  }

  setLogSink({});
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarn

int main() {
  return tarn::run();
}
