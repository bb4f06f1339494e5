#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TarnManager/LocalAPIServer/LocalAPIServer.h"
#include "platform/runtime/ObservableObject.h"
#include "platform/runtime/Task.h"

namespace tarn {

namespace test {
struct APIServerManagerAccess;
}

// Owns the life of the local web server: starts it in a background task, waits until it
// listens, publishes its base URL, and on each activation restarts discovery and, when
// the server has stopped, the server. Used on the main actor only.
class APIServerManager : public ObservableObject, public std::enable_shared_from_this<APIServerManager> {
 public:
  // `resources` is handed to each LocalAPIServer (empty: the program's own).
  static std::shared_ptr<APIServerManager> create(Executor mainExecutor, std::filesystem::path resources = {});
  // Stops the current HTTP server without waiting for it.
  ~APIServerManager();

  Published<std::optional<std::string>> serverURL{*this};
  std::weak_ptr<MDNSServiceDiscovery> mdnsDiscovery;

  // Never fails: every failure is logged.
  Awaitable<void> startServer();
  Awaitable<void> checkServerStatus();

  // For the program's end: cancels the serving task (the server stops and lets its port
  // go) and returns once it has ended, with the server released. startServer calls still
  // waiting for their server return without a word, and later ones do nothing.
  Awaitable<void> shutDown();

  // Makes each LocalAPIServer (tests pin its port order through it).
  std::function<void(LocalAPIServer&)> configureServer;

 private:
  friend struct test::APIServerManagerAccess;

  static constexpr std::chrono::milliseconds pollInterval{10};
  static constexpr double listenTimeout = 5.0;  // seconds

  APIServerManager(Executor mainExecutor, std::filesystem::path resources);

  void publishServerURL(const LocalAPIServer& local);
  static Awaitable<void> runServerTask(std::shared_ptr<LocalAPIServer> local, std::weak_ptr<APIServerManager> manager,
                                       Executor main);
  // Waits for the local server to listen, following its port search; the program's end
  // cuts the wait short with the cancellation error.
  Awaitable<void> waitUntilListening(std::shared_ptr<LocalAPIServer> local);
  static Awaitable<void> followUntilListening(std::shared_ptr<LocalAPIServer> local);

  Executor main_;
  std::filesystem::path resources_;
  std::shared_ptr<LocalAPIServer> server_;
  Task serverTask_;
  bool isServerRunning_ = false;
  bool isShutDown_ = false;
  std::shared_ptr<asio::steady_timer> shutDownSignal_;  // cancelled at the program's end
};

}  // namespace tarn
