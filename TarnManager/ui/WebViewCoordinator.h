#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TarnManager/ui/WorkspaceSelection.h"

namespace tarn {

// What a file input of the page asks for.
struct OpenPanelParameters {
  bool allowsMultipleSelection = false;
  bool allowsDirectories = false;
};
// Chosen files as local paths; none means the request was cancelled.
using ChosenFiles = std::optional<std::vector<std::string>>;
using OpenPanelCompletion = std::function<void(ChosenFiles)>;

// What the bridge needs of the web view and the platform's dialogs.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Loads `url`; a load still under way after `timeout` is stopped.
  virtual void load(const std::string& url, std::chrono::seconds timeout) = 0;
  // Runs `script` in the page; `done` gets the error's description when it failed.
  virtual void evaluateScript(const std::string& script,
                              std::function<void(std::optional<std::string> error)> done) = 0;
  // Shows a file chooser; `finish` gets whether the user confirmed, and the chosen paths.
  virtual void presentOpenPanel(const OpenPanelParameters& parameters,
                                std::function<void(bool ok, std::vector<std::string> paths)> finish) = 0;
};

// The bridge between the program and the workspace page: loads the page URL only when it
// changes, hands the device dictionary that came with that change to the page's
// loadDeviceData after every navigation that finished, closes the device page on the
// page's "closeManage" message, and answers the page's file requests, each exactly once.
// Main thread only. Owned by a shared_ptr: a chooser's completion holds it weakly.
class WebViewCoordinator : public std::enable_shared_from_this<WebViewCoordinator> {
 public:
  static constexpr std::chrono::seconds loadTimeout{60};
  static constexpr const char* closeMessageName = "closeManage";

  static std::shared_ptr<WebViewCoordinator> create();
  // Answers a pending file request with none.
  ~WebViewCoordinator();

  std::optional<DeviceData> deviceData;
  std::optional<std::string> lastLoadedURL;
  std::function<void()> onClose;
  OpenPanelCompletion pendingOpenPanelCompletion;

  // The view was updated with these values: keeps `onClose` and loads the URL when it
  // differs from the last one decided on, handing over `newDeviceData` with it.
  void update(WebViewHost& host, const std::string& serverURL, std::optional<DeviceData> newDeviceData,
              std::function<void()> newOnClose);

  // A navigation began, failed, or ended (the engine also reports an end after a failure);
  // only an end without a failure counts as a finished navigation.
  void navigationStarted();
  void navigationFailed();
  void navigationEnded(WebViewHost& host);

  // Hands `deviceData` to the page's loadDeviceData, if the page has one.
  void injectDeviceData(WebViewHost& host);
  void handleScriptMessage(const std::string& name);

  // The page asks for files: an older pending request is answered with none first.
  void openPanelRequested(WebViewHost& host, const OpenPanelParameters& parameters, OpenPanelCompletion completion);
  void finishOpenPanel(bool ok, std::vector<std::string> paths);
  // The web view is being taken down.
  void dismantle();

  // The script that passes `data` to the page, or nothing when it cannot be serialised.
  static std::optional<std::string> injectionScript(const DeviceData& data);

 private:
  WebViewCoordinator() = default;
  void answerPending(ChosenFiles files);

  bool navigationFailed_ = false;
};

// Whether `text` parses as an absolute URL.
bool isValidAbsoluteURL(const std::string& text);

}  // namespace tarn
