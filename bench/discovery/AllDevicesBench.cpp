// The device list the window reads on every change: allDevices() over a large registry.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "bench/support/IdleRegistry.h"

namespace {

using namespace tarn;

// Varied scripts and cases, so the collation does real work.
const char* const namePrefixes[] = {"Stage Left", "stage right", "Bühne", "BÜHNE Mitte", "Ålesund Rack", "amp",
                                    "Mixer",      "École",       "Сцена", "舞台",        "Zone",         "ÉCOLE"};

std::string deviceName(int i) {
  return std::string(namePrefixes[i % std::size(namePrefixes)]) + " " + std::to_string(i);
}

DiscoveredService browsed(const std::string& name, const std::string& type) {
  return DiscoveredService::fromBrowseResult({Endpoint::service(name, type, "local."), TXTRecord{{"model", "TARN"}}});
}

// 600 TCP records; 300 UDP records, 100 of them named like a TCP one; 100 manual entries,
// 30 of them named like a browsed one. 870 records are listed.
std::shared_ptr<MDNSServiceDiscovery> filledRegistry(asio::io_context& io) {
  auto registry = bench::idleRegistry(io.get_executor());
  using Access = test::RegistryAccess;
  for (int i = 0; i < 600; ++i) bench::put(Access::tcpDevices(*registry), browsed(deviceName(i), "_oca._tcp."));
  for (int i = 0; i < 300; ++i) {
    bench::put(Access::udpDevices(*registry), browsed(deviceName(i < 100 ? i * 6 : 1000 + i), "_oca._udp."));
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name = i < 30 ? deviceName(i * 20) : deviceName(2000 + i);
    bench::put(Access::manualEntries(*registry),
               DiscoveredService::manualEntry(name, "10.0.0." + std::to_string(i), 65000, TransportProtocol::tcp));
  }
  return registry;
}

void AllDevices(benchmark::State& state) {
  asio::io_context io;
  const auto registry = filledRegistry(io);
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto list = registry->allDevices();
    listed = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["listed"] = double(listed);
}
BENCHMARK(AllDevices)->Unit(benchmark::kMicrosecond);

}  // namespace
