#include "BackgroundPool.h"

#include <algorithm>
#include <thread>

namespace tarn {

asio::thread_pool& backgroundPool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace tarn
