#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "platform/http/HTTPServer.h"
#include "platform/runtime/Asio.h"

namespace tarn {

// The port search's failure: domain "LocalAPIServer", code 1.
class LocalAPIServerError : public std::runtime_error {
 public:
  explicit LocalAPIServerError(const std::string& description) : std::runtime_error(description) {}
  static constexpr const char* domain = "LocalAPIServer";
  static constexpr int code = 1;
};

// The local HTTP service of the web workspace: finds a free port of 8080...8180 in a
// random order, registers its routes there and serves until that server ends. Lives on
// the main actor: it is created, started, read and released there.
class LocalAPIServer : public std::enable_shared_from_this<LocalAPIServer> {
 public:
  static constexpr std::uint16_t portRangeFirst = 8080;
  static constexpr std::uint16_t portRangeLast = 8180;
  static constexpr std::chrono::seconds requestTimeout{15};

  // `mainExecutor` is the main actor; `resources` holds the `webRoot` folder (the
  // program's resources unless a test gives another).
  static std::shared_ptr<LocalAPIServer> create(Executor mainExecutor,
                                                std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery,
                                                std::filesystem::path resources = {});

  // The port search, then serving: ends when the server of the last attempt ends; fails
  // with LocalAPIServerError when no port could be taken.
  Awaitable<void> start();
  // Registers the five routes on `server`.
  Awaitable<void> setupRoutes();
  // The file of the workspace that the request's path names.
  Awaitable<http::Response> serveStaticFile(http::Request request);

  std::shared_ptr<http::HTTPServer> server;  // the current port attempt's server
  std::uint16_t port = 0;                    // the current port attempt's port
  const std::string webRoot = "assets";
  std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery;

  // The ports a search tries, in the order it tries them (tests pin it).
  std::function<std::vector<std::uint16_t>()> portOrder;

 private:
  LocalAPIServer(Executor mainExecutor, std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery,
                 std::filesystem::path resources);

  Executor main_;
  std::filesystem::path resources_;
  std::optional<std::filesystem::path> assetsFolder_;  // `webRoot` resolved, once it exists; on the main actor
};

// The Content-Type of a file extension ("application/octet-stream" when unknown).
std::string mimeType(const std::string& extension);

// The ports of 8080...8180 in a uniformly random order (Fisher-Yates, system random source).
std::vector<std::uint16_t> shuffledPortRange();

// The JSON route handlers: they read the clock (and the registry) afresh each time.
http::Response handleHelloRequest();
http::Response handleDataRequest();
http::Response handleTimeRequest();
// `main` is the main actor, where the server and the registry are read.
Awaitable<http::Response> handleDevicesRequest(std::weak_ptr<LocalAPIServer> server, Executor main);

}  // namespace tarn
