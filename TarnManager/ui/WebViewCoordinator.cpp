/*
 * Keeps the web view's state apart from WebKit: the last URL, the device data for the page, the
 * close callback and one pending file-chooser completion. The host calls update and then reports
 * when navigation starts, fails and ends. A clean end injects the data through the page's
 * loadDeviceData. File requests enter through openPanelRequested and return through
 * finishOpenPanel. Every path that ends a request goes through answerPending.
 */
#include "WebViewCoordinator.h"

#include <glib.h>

#include "platform/foundation/UTF8.h"
#include "platform/runtime/Log.h"

namespace tarn {

bool isValidAbsoluteURL(const std::string& text) {
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::shared_ptr<WebViewCoordinator> WebViewCoordinator::create() {
  return std::shared_ptr<WebViewCoordinator>(new WebViewCoordinator());
}

WebViewCoordinator::~WebViewCoordinator() {
  answerPending(std::nullopt);
}

void WebViewCoordinator::update(WebViewHost& host, const std::string& serverURL,
                                std::optional<DeviceData> newDeviceData, std::function<void()> newOnClose) {
  onClose = std::move(newOnClose);
  // The same URL does not reload and keeps the old device data; only onClose is replaced. An
  // invalid URL is still recorded, so the same URL again is not logged twice.
  if (lastLoadedURL && *lastLoadedURL == serverURL) return;
  lastLoadedURL = serverURL;
  deviceData = std::move(newDeviceData);
  if (!isValidAbsoluteURL(serverURL)) {
    logLine("Invalid server URL: " + serverURL);
    return;
  }
  host.load(serverURL, loadTimeout);
}

void WebViewCoordinator::navigationStarted() {
  // This is reset for each navigation, so an earlier failed load does not block injection after a
  // later successful one.
  navigationFailed_ = false;
}

void WebViewCoordinator::navigationFailed() {
  navigationFailed_ = true;
}

void WebViewCoordinator::navigationEnded(WebViewHost& host) {
  if (navigationFailed_) return;
  injectDeviceData(host);
}

std::optional<std::string> WebViewCoordinator::injectionScript(const DeviceData& data) {
  std::string json;
  try {
    // Texts from the network may not be UTF-8: they reach the page repaired.
    json = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // Any other serialization error leaves the page without data.
    return std::nullopt;
  }
  return "if (typeof loadDeviceData === 'function') { loadDeviceData(" + json + "); }";
}

void WebViewCoordinator::injectDeviceData(WebViewHost& host) {
  if (!deviceData) return;
  auto script = injectionScript(*deviceData);
  if (!script) return;
  host.evaluateScript(*script, [](std::optional<std::string> error) {
    if (error) logLine("❌ JS injection error: " + escapedForLog(*error));
  });
}

void WebViewCoordinator::handleScriptMessage(const std::string& name) {
  if (name != closeMessageName || !onClose) return;
  // A copy: the callback may update the view, which replaces onClose while it runs.
  const auto close = onClose;
  close();
}

void WebViewCoordinator::openPanelRequested(WebViewHost& host, const OpenPanelParameters& parameters,
                                            OpenPanelCompletion completion) {
  // An older request that is still pending is answered with no files before the new completion
  // takes its place.
  answerPending(std::nullopt);
  pendingOpenPanelCompletion = std::move(completion);
  // Through the weak pointer, a panel answer that comes after the coordinator is destroyed is
  // dropped.
  host.presentOpenPanel(parameters, [weak = weak_from_this()](bool ok, std::vector<std::string> paths) {
    if (auto self = weak.lock()) self->finishOpenPanel(ok, std::move(paths));
  });
}

void WebViewCoordinator::finishOpenPanel(bool ok, std::vector<std::string> paths) {
  answerPending(ok ? ChosenFiles(std::move(paths)) : std::nullopt);
}

void WebViewCoordinator::dismantle() {
  answerPending(std::nullopt);
}

void WebViewCoordinator::answerPending(ChosenFiles files) {
  // Cleared before the call, so that no completion can run twice, even re-entrantly.
  auto completion = std::move(pendingOpenPanelCompletion);
  pendingOpenPanelCompletion = nullptr;
  if (completion) completion(std::move(files));
}

}  // namespace tarn
