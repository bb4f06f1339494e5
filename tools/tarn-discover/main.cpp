// Runs the program's device discovery without a window, for tests and diagnosis.
//
//   tarn-discover [--seconds N] [--manual HOST:PORT/tcp|udp]...
//
// Starts discovery as the program does, adds the manual entries, and prints the program's
// log lines. On SIGUSR2, and once more when it ends (after N seconds, or on SIGINT or
// SIGTERM), it prints "devices: " and the merged device list as a JSON array. SIGUSR1 is
// an activation of the program.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "TarnManager/app/ProgramCore.h"
#include "TarnManager/ui/DeviceRow.h"
#include "platform/foundation/PortNumber.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/Task.h"

namespace {

using namespace tarn;

constexpr const char* kUsage = "usage: tarn-discover [--seconds N] [--manual HOST:PORT/tcp|udp]...\n";

struct ManualEntry {
  std::string host;
  int port;
  TransportProtocol proto;
};

struct Options {
  std::optional<double> seconds;
  std::vector<ManualEntry> manualEntries;
};

// HOST:PORT/tcp or [IPV6]:PORT/udp.
std::optional<ManualEntry> parseManual(const std::string& text) {
  const auto slash = text.rfind('/');
  const auto colon = text.rfind(':', slash);
  if (slash == std::string::npos || colon == std::string::npos || colon == 0) return std::nullopt;
  const auto proto = transportProtocolFromRaw(text.substr(slash + 1));
  const auto port = parsePortNumber(text.substr(colon + 1, slash - colon - 1));
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!proto || !port || host.empty()) return std::nullopt;
  return ManualEntry{host, *port, *proto};
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--seconds") {
      try {
        std::size_t used = 0;
        options.seconds = std::stod(value, &used);
        if (used != value.size() || !(*options.seconds >= 0)) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (arg == "--manual") {
      auto entry = parseManual(value);
      if (!entry) return std::nullopt;
      options.manualEntries.push_back(*entry);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

nlohmann::json deviceList(const MDNSServiceDiscovery& registry) {
  auto list = nlohmann::json::array();
  for (const auto& record : registry.allDevices()) {
    nlohmann::json status = nullptr;
    if (auto it = registry.deviceProbeStatuses().find(record.id); it != registry.deviceProbeStatuses().end()) {
      switch (it->second.kind()) {
        case DeviceProbeStatus::Kind::pending: status = "pending"; break;
        case DeviceProbeStatus::Kind::success: status = "success"; break;
        case DeviceProbeStatus::Kind::failure: status = "failure: " + it->second.failureDescription(); break;
      }
    }
    const auto endpoint = record.endpointAddress();
    list.push_back({{"id", record.id},
                    {"name", record.name},
                    {"title", rowTitle(registry, record)},
                    {"address", rowAddress(registry, record)},
                    {"endpoint", endpoint ? nlohmann::json(*endpoint) : nlohmann::json(nullptr)},
                    {"status", status}});
  }
  return list;
}

void printDevices(const MDNSServiceDiscovery& registry) {
  // Names come from the network: replace what is not UTF-8 rather than fail.
  logLine("devices: " + deviceList(registry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas rather than glibc's eight per core: the server's connection threads
  // free memory that other threads allocated, and with an arena each that freed memory
  // stayed resident after a load. Measured with 1000 devices and a minute of "/api/devices",
  // resident memory grew by a tenth with the default and by under 2 % with two arenas, at
  // the same request rate.
  mallopt(M_ARENA_MAX, 2);
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  asio::io_context io;  // the main actor
  std::shared_ptr<ProgramCore> core;
  try {
    core = ProgramCore::create(io.get_executor());
  } catch (const std::exception& e) {
    std::cerr << "tarn-discover: " << e.what() << "\n";
    return 1;
  }

  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  asio::signal_set requests(io, SIGUSR1, SIGUSR2);
  asio::steady_timer deadline(io);

  bool ended = false;
  auto end = [&] {
    if (ended) return;
    ended = true;
    printDevices(*core->registry());
    // Later signals are still caught, and then ignored.
    stopSignals.cancel();
    requests.cancel();
    deadline.cancel();
    asio::co_spawn(io, core->shutdown(), [&](std::exception_ptr) {
      core.reset();
      // What may still be queued here (the last step of a start-up) has nothing left to do.
      io.stop();
    });
  };

  stopSignals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) end();
  });
  std::function<void()> awaitRequest = [&] {
    requests.async_wait([&](boost::system::error_code ec, int signal) {
      if (ec || ended) return;
      if (signal == SIGUSR2) {
        printDevices(*core->registry());
      } else {
        asio::co_spawn(io, core->activate(), asio::detached);
      }
      awaitRequest();
    });
  };
  awaitRequest();

  if (options->seconds) {
    deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*options->seconds)));
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) end();
    });
  }

  asio::co_spawn(
      io,
      [&core, &options]() -> Awaitable<void> {
        const auto program = core;
        co_await program->startUp();
        if (program->isShutDown()) co_return;
        for (const auto& entry : options->manualEntries) {
          program->registry()->addManualEntry(entry.host, entry.host, entry.port, entry.proto);
        }
      },
      asio::detached);

  io.run();
  return 0;
}
