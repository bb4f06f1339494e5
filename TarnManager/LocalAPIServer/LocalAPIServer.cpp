/*
 * Runs the local HTTP service. start() walks a list of ports, shuffled unless portOrder is set,
 * and for each one builds a fresh HTTPServer, registers the routes on it and starts it; a failed
 * port moves on to the next, while cancellation ends the search. Handlers that need the
 * LocalAPIServer or the registry capture only a weak reference and hop to the main executor to
 * lock it, so the object is held and released only there. /api/devices copies both tables on main
 * and writes the JSON elsewhere; the wildcard route serves files from the resolved webRoot folder.
 */
#include "LocalAPIServer.h"

#include <random>

#include <nlohmann/json.hpp>

#include "TarnManager/LocalAPIServer/DeviceListJSON.h"
#include "platform/foundation/DateText.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/UTF8.h"
#include "platform/runtime/ErrorText.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/Task.h"

namespace tarn {

using http::Request;
using http::Response;
using json = nlohmann::json;

namespace {

// 200 with the JSON text, or 500 when it cannot be serialised.
Response jsonResponse(const json& body) {
  try {
    // Texts from devices may hold invalid UTF-8: replaced, so one device cannot break the list.
    return Response{
        200, {{"Content-Type", "application/json"}}, body.dump(-1, ' ', false, json::error_handler_t::replace)};
  } catch (const json::exception&) {
    // Any serialisation error that the replace handler does not absorb becomes an empty 500
    // instead of escaping the route handler.
    return Response::empty(500);
  }
}

// Copies one device table on the main actor (a copy of its snapshot, not of its records);
// nothing when the server or registry is gone.
std::optional<DeviceTable> readTable(const std::weak_ptr<LocalAPIServer>& weak,
                                     const DeviceTable& (MDNSServiceDiscovery::*table)() const) {
  auto server = weak.lock();
  // Both links are weak: if either the server or the registry is gone, the caller gets nothing and
  // answers 500.
  auto registry = server ? server->mdnsDiscovery.lock() : nullptr;
  if (!registry) return std::nullopt;
  return ((*registry).*table)();
}

Awaitable<Response> serveStaticFileOnMain(std::weak_ptr<LocalAPIServer> weak, Request request) {
  auto self = weak.lock();
  // A released server answers 404, the same as a missing file; the strong reference then lives
  // across the read and is dropped on main.
  if (!self) co_return Response::empty(404);
  co_return co_await self->serveStaticFile(std::move(request));
}

}  // namespace

std::shared_ptr<LocalAPIServer> LocalAPIServer::create(Executor mainExecutor,
                                                       std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery,
                                                       std::filesystem::path resources) {
  return std::shared_ptr<LocalAPIServer>(
      new LocalAPIServer(std::move(mainExecutor), std::move(mdnsDiscovery), std::move(resources)));
}

LocalAPIServer::LocalAPIServer(Executor mainExecutor, std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery,
                               std::filesystem::path resources)
    : mdnsDiscovery(std::move(mdnsDiscovery)),
      main_(std::move(mainExecutor)),
      resources_(resources.empty() ? resourcesDirectory() : std::move(resources)) {
  logLine("🔵 LocalAPIServer initialized (port will be selected on start)");
}

std::vector<std::uint16_t> shuffledPortRange() {
  std::vector<std::uint16_t> ports;
  // An unsigned counter lets the <= test end even if the range reached 65535. Here it yields 101
  // ports, 8080 through 8180 inclusive.
  for (unsigned p = LocalAPIServer::portRangeFirst; p <= LocalAPIServer::portRangeLast; ++p) {
    ports.push_back(static_cast<std::uint16_t>(p));
  }
  std::random_device random;
  // Each position i is swapped with a random pick from i to the end. The last position has nothing
  // left to pick from, so the loop stops one short.
  for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, ports.size() - 1);
    std::swap(ports[i], ports[pick(random)]);
  }
  return ports;
}

Awaitable<void> LocalAPIServer::start() {
  logLine("🔵 Finding available port...");
  // An empty portOrder function falls back to the shuffled range.
  const std::vector<std::uint16_t> ports = portOrder ? portOrder() : shuffledPortRange();
  std::string lastError;
  for (const std::uint16_t p : ports) {
    const std::string text = std::to_string(p);
    logLine("🔵 Trying port " + text + "...");
    // Each attempt gets a new server, and `server` and `port` are set before it starts, so a
    // watcher polling `server` sees the switch to the next port. The failed attempt's server is
    // simply replaced.
    server = http::HTTPServer::create(p, {.requestTimeout = requestTimeout});
    port = p;
    logLine("🔵 Setting up routes on port " + text + "...");
    co_await setupRoutes();
    logLine("🔵 Routes configured, starting server on port " + text + "...");
    // A local copy, so the server awaited below stays the one this iteration built and routed.
    const auto attempt = server;
    try {
      co_await attempt->start();
    } catch (const std::exception& e) {
      // A server that was stopped, or a search whose task was cancelled, ends the search.
      if (isCancellationError(std::current_exception())) throw;
      // Kept only for the final error; each failure overwrites the one before it.
      lastError = errorMessage(e);
      logLine("⚠️ Port " + text + " unavailable: " + lastError);
      continue;
    }
    logLine("✅ Server successfully started on port " + text);
    co_return;
  }
  // Reached once every port has failed. With an empty port list it is reached at once, and
  // lastError is empty.
  throw LocalAPIServerError("No available ports in range " + std::to_string(portRangeFirst) + "..." +
                            std::to_string(portRangeLast) + ". Last error: " + lastError);
}

Awaitable<void> LocalAPIServer::setupRoutes() {
  // The handlers capture a weak reference and the executor, never `this`, so a registered route
  // cannot keep the LocalAPIServer alive.
  const auto target = server;
  const std::weak_ptr<LocalAPIServer> weak = weak_from_this();
  const Executor main = main_;
  co_await target->addRoute(http::Route("/api/hello"),
                            [](Request) -> Awaitable<Response> { co_return handleHelloRequest(); });
  co_await target->addRoute(http::Route("/api/data"),
                            [](Request) -> Awaitable<Response> { co_return handleDataRequest(); });
  co_await target->addRoute(http::Route("/api/time"),
                            [](Request) -> Awaitable<Response> { co_return handleTimeRequest(); });
  co_await target->addRoute(http::Route("/api/devices"),
                            [weak, main](Request) { return handleDevicesRequest(weak, main); });
  co_await target->addRoute(http::Route("*"), [weak, main](Request request) {
    // The file is looked up and read on the main actor, which also takes and drops the
    // strong reference, so the server object is released there.
    return awaitOn(main, serveStaticFileOnMain(weak, std::move(request)));
  });
}

Response handleHelloRequest() {
  // The timestamp is taken at each call, as seconds since 1970.
  return jsonResponse({{"message", "Hello from the Boost.Beast HTTP server!"},
                       {"timestamp", secondsSince1970(std::chrono::system_clock::now())},
                       {"server", "Boost.Beast"}});
}

Response handleDataRequest() {
  // A fixed body; count is written by hand and matches the four items.
  return jsonResponse({{"items", {"Apple", "Banana", "Cherry", "Date"}}, {"count", 4}, {"version", "1.0"}});
}

Response handleTimeRequest() {
  return jsonResponse({{"currentTime", mediumDateTimeText(std::chrono::system_clock::now())},
                       {"timezone", currentTimeZoneIdentifier()}});
}

Awaitable<Response> handleDevicesRequest(std::weak_ptr<LocalAPIServer> weak, Executor main) {
  // The server object is only ever held on the main actor, so it is released there. Two separate turns of the main
  // actor: the lists are not one snapshot.
  auto tcp = co_await runOn(main, [weak] { return readTable(weak, &MDNSServiceDiscovery::tcpDevices); });
  // A released server or registry, on either hop, gives an empty 500.
  if (!tcp) co_return Response::empty(500);
  auto udp = co_await runOn(main, [weak] { return readTable(weak, &MDNSServiceDiscovery::udpDevices); });
  if (!udp) co_return Response::empty(500);

  // The text is written here, off the main actor, straight from the records.
  co_return Response{200, {{"Content-Type", "application/json"}}, devicesJSON(*tcp, *udp)};
}

std::string mimeType(const std::string& extension) {
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
  };
  std::string lower = extension;
  // Lower-cased through unsigned char, because std::tolower is undefined for negative char values.
  // For example, "PNG" matches "png" and gives image/png.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : table) {
    if (lower == ext) return type;
  }
  return "application/octet-stream";
}

Awaitable<Response> LocalAPIServer::serveStaticFile(Request request) {
  // "/" maps to the index page. Leading and trailing slashes are then trimmed, so "/css/site.css/"
  // becomes "css/site.css". A path of only slashes becomes empty and fails the extension check.
  std::string path = request.path == "/" ? "/index.html" : request.path;
  const auto first = path.find_first_not_of('/');
  const std::string relative =
      first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') - first + 1);

  // The last dot splits name from extension: "lib.min.js" gives name "lib.min" and extension "js".
  const auto dot = relative.rfind('.');
  if (dot == std::string::npos) {
    logLine("❌ Invalid filename (no extension): " + escapedForLog(relative));
    co_return Response::empty(404);
  }
  const std::string name = relative.substr(0, dot);
  const std::string extension = relative.substr(dot + 1);
  // A path ending in a dot, such as "file.", has a dot but no extension.
  if (extension.empty()) {
    logLine("❌ Invalid filename (empty extension): " + escapedForLog(relative));
    co_return Response::empty(404);
  }

  // The folder is resolved once it exists; files are still looked up and read afresh for
  // every request.
  if (!assetsFolder_) assetsFolder_ = resolveFolder(resources_, webRoot);
  std::vector<std::string> candidates{name};
  // "static/app.js" tries "static/app" first and then "control-ui/static/app", both with extension
  // "js".
  if (relative.rfind("static/", 0) == 0) candidates.push_back("control-ui/" + name);
  ResourceContent file;
  std::string found;
  for (const auto& candidate : candidates) {
    // While the folder cannot be resolved, no candidate is tried, file.found stays false and the
    // request gets 404.
    if (!assetsFolder_) break;
    if ((file = readResource(*assetsFolder_, candidate, extension)).found) {
      found = candidate;
      break;
    }
  }
  if (!file.found) {
    logLine("❌ File not found in " + webRoot + "/: " + escapedForLog(relative));
    co_return Response::empty(404);
  }
  auto& content = file.content;
  // The file was found but its content could not be read: 500, not 404.
  if (!content) {
    logLine("❌ Could not read file: " + escapedForLog(relative));
    co_return Response::empty(500);
  }
  logLine("✅ Serving: " + webRoot + "/" + escapedForLog(found) + "." + escapedForLog(extension) + " (" +
          std::to_string(content->size()) + " bytes)");
  // The content is moved into the body; the file is read afresh on every request.
  co_return Response{200, {{"Content-Type", mimeType(extension)}}, std::move(*content)};
}

}  // namespace tarn
