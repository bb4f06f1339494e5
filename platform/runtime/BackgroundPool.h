#pragma once

#include "platform/runtime/Asio.h"

namespace tarn {

// The process's one pool for background work (probe tasks, connections, the HTTP server).
asio::thread_pool& backgroundPool();

}  // namespace tarn
