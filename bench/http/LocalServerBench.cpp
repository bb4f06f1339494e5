// The local API server as the program runs it, alone, for load measurements
// (bench/http/http-vs-nginx.sh): the main actor is an io_context on the main thread, the
// registry holds 1000 discovered devices (700 TCP, 300 UDP, each with a TXT record), and
// the server serves the given resources folder on one given port until it is killed.
//
//   bench-local-api-server PORT RESOURCES_DIR
//     RESOURCES_DIR  the folder holding assets/ (in the build tree: share/tarn-manager)
//
// The log is silenced: every static-file request writes a line, which would measure the
// terminal rather than the server.

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "TarnManager/LocalAPIServer/LocalAPIServer.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "bench/support/IdleRegistry.h"
#include "platform/runtime/Asio.h"
#include "platform/runtime/Log.h"

namespace {

using namespace tarn;

constexpr int tcpDeviceCount = 700;
constexpr int udpDeviceCount = 300;

// Varied scripts, as real device names are.
const char* const namePrefixes[] = {"Stage Left", "Stage Right", "Bühne", "Ålesund Rack", "Amp",
                                    "Mixer",      "École",       "Сцена", "舞台",         "Zone"};

DiscoveredService browsed(int i, const std::string& type) {
  const std::string name = std::string(namePrefixes[i % std::size(namePrefixes)]) + " " + std::to_string(i);
  const TXTRecord txt{{"model", i % 3 == 0 ? "TARN-8" : "TARN-16"},
                      {"serial", "TN" + std::to_string(100000 + i)},
                      {"firmware", "2." + std::to_string(i % 7) + ".1"}};
  return DiscoveredService::fromBrowseResult({Endpoint::service(name, type, "local."), txt});
}

std::shared_ptr<MDNSServiceDiscovery> filledRegistry(asio::io_context& io) {
  auto registry = bench::idleRegistry(io.get_executor());
  auto& tcp = test::RegistryAccess::tcpDevices(*registry);
  auto& udp = test::RegistryAccess::udpDevices(*registry);
  for (int i = 0; i < tcpDeviceCount; ++i) bench::put(tcp, browsed(i, "_oca._tcp."));
  for (int i = 0; i < udpDeviceCount; ++i) bench::put(udp, browsed(tcpDeviceCount + i, "_oca._udp."));
  return registry;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);  // as the program sets it
  std::uint16_t port = 0;
  if (argc != 3 || !parsePort(argv[1], port)) {
    std::fprintf(stderr, "usage: %s PORT RESOURCES_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path resources = argv[2];
  if (!std::filesystem::is_directory(resources / "assets")) {
    std::fprintf(stderr, "%s: no assets/ folder in %s\n", argv[0], resources.c_str());
    return 2;
  }

  setLogSink([](std::string_view) {});

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  const auto registry = filledRegistry(io);
  const auto server = LocalAPIServer::create(io.get_executor(), registry, resources);
  server->portOrder = [port] { return std::vector<std::uint16_t>{port}; };

  int status = 0;
  asio::co_spawn(io, server->start(), [&](std::exception_ptr error) {
    // start() only returns when serving has ended, which here means it failed.
    status = 1;
    try {
      if (error) std::rethrow_exception(error);
      std::fprintf(stderr, "bench-local-api-server: serving ended\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench-local-api-server: %s\n", e.what());
    }
    guard.reset();
    io.stop();
  });
  std::fprintf(stderr, "bench-local-api-server: %d TCP + %d UDP devices, serving %s on port %u\n", tcpDeviceCount,
               udpDeviceCount, resources.c_str(), unsigned(port));
  io.run();
  return status;
}
