#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/http/HTTPServer.h"

namespace tarn::http {

// A server's routes, in the order added. Safe to use from any thread.
class RouteTable {
 public:
  void add(Route route, Handler handler);

  // Sets the request's path from its target and gives the handler of the first route that
  // matches its method and path; an empty one when the target names no path or no route
  // matches.
  Handler resolve(Request& request) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Route, Handler>> routes_;  // guarded by mutex_
};

}  // namespace tarn::http
