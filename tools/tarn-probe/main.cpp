// Runs one probe attempt of the program's device name prober.
//
//   tarn-probe HOST PORT [tcp|udp]           a manual entry of that host, port and transport
//   tarn-probe --service NAME TYPE [DOMAIN]   a DNS-SD service, e.g. "Stage Left" _oca._tcp
//
// Prints the prober's log lines, then the name, a tab and the address label (exit status
// 0), or "error: " and the error's description (exit status 1).

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "TarnManager/app/BackgroundDrain.h"
#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/foundation/PortNumber.h"
#include "platform/foundation/UTF8.h"
#include "platform/network/AvahiDNSSD.h"
#include "platform/runtime/ErrorText.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/Task.h"

namespace {

using namespace tarn;

constexpr const char* kUsage =
    "usage: tarn-probe HOST PORT [tcp|udp]\n"
    "       tarn-probe --service NAME TYPE [DOMAIN]\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<DiscoveredService> record;
  std::shared_ptr<AvahiDNSSD> dnssd;

  if (!args.empty() && args[0] == "--service") {
    if (args.size() < 3 || args.size() > 4 || args[1].empty() || args[2].empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // The endpoint writes the type and domain with their final dots.
    const std::string domain = args.size() == 4 ? args[3] : "local.";
    record = DiscoveredService::fromBrowseResult({Endpoint::service(args[1], args[2], domain), std::nullopt});
    try {
      dnssd = AvahiDNSSD::create();
    } catch (const std::exception& e) {
      std::cout << "error: " << errorMessage(e) << std::endl;
      return 1;
    }
  } else if (args.size() == 2 || args.size() == 3) {
    const auto port = parsePortNumber(args[1]);
    const auto proto = args.size() == 3 ? transportProtocolFromRaw(args[2]) : std::optional(TransportProtocol::tcp);
    if (args[0].empty() || !port || !proto) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    record = DiscoveredService::manualEntry(args[0], args[0], *port, *proto);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }

  asio::io_context io;
  OCADeviceProber prober(dnssd ? dnssd->serviceResolver() : TCPConnection::ServiceResolver{});
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        try {
          const auto result = co_await prober.probe(*record);
          logLine(escapedForLog(result.name) + "\t" + escapedForLog(result.addressLabel));
          status = 0;
        } catch (const std::exception& e) {
          logLine("error: " + escapedForLog(errorMessage(e)));
        }
        // The attempt started its disconnect without waiting for it: the program ends once
        // that, and whatever else runs in the background, has.
        co_await drainBackgroundWork(dnssd);
      },
      asio::detached);
  io.run();
  return status;
}
