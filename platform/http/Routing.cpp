// Routes, their matching, and the path a request is routed by.

#include "platform/http/Routing.h"

#include <algorithm>
#include <array>

#include "platform/http/AsciiText.h"
#include "platform/http/RequestPath.h"

namespace tarn::http {

Route::Route(std::string_view text) {
  // Empty components are dropped, so "/api/", "api" and "//api" all build the same route.
  for (auto component : pathComponents(text)) components_.emplace_back(component);
}

bool Route::matches(std::string_view method, std::string_view path) const {
  static constexpr std::array<std::string_view, 9> methods{"GET",  "POST",    "PUT",     "DELETE", "PATCH",
                                                           "HEAD", "OPTIONS", "CONNECT", "TRACE"};
  // The method is compared exactly, with case, so "get" matches no route.
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) return false;
  const auto given = pathComponents(path);
  std::size_t i = 0;
  for (; i < components_.size(); ++i) {
    const bool wildcard = components_[i] == "*";
    if (wildcard && i + 1 == components_.size()) return true;
    if (i >= given.size()) return false;
    if (!wildcard && !equalsIgnoringCase(components_[i], given[i])) return false;
  }
  // Without a trailing "*", extra components fail: "/a" does not match "/a/b".
  return i == given.size();
}

void RouteTable::add(Route route, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.emplace_back(std::move(route), std::move(handler));
}

Handler RouteTable::resolve(Request& request) const {
  // The path is set only when the target decodes, and before the lock is taken; a target that
  // fails to decode leaves request.path untouched.
  auto path = normalizeTargetPath(request.target);
  if (!path) return {};
  request.path = std::move(*path);
  std::lock_guard lock(mutex_);
  for (const auto& [route, handler] : routes_) {
    if (route.matches(request.method, request.path)) return handler;
  }
  return {};
}

}  // namespace tarn::http
