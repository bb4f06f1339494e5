#pragma once

#include <memory>

#include "TarnManager/LocalAPIServer/APIServerManager.h"

namespace tarn::test {

// What tests read of a server manager beyond its public face: its current server, the
// task serving it, and whether it counts the server as running.
struct APIServerManagerAccess {
  static const std::shared_ptr<LocalAPIServer>& server(const APIServerManager& manager) { return manager.server_; }
  static const Task& serverTask(const APIServerManager& manager) { return manager.serverTask_; }
  static bool isServerRunning(const APIServerManager& manager) { return manager.isServerRunning_; }
};

}  // namespace tarn::test
