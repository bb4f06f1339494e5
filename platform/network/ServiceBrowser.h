#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/Endpoint.h"

namespace tarn {

// A state report of a DNS-SD browser; waiting and failed carry the error's text.
struct BrowserState {
  enum class Kind { setup, ready, waiting, failed, cancelled };
  Kind kind;
  std::string error;
  friend bool operator==(const BrowserState&, const BrowserState&) = default;
};

// One change of a browser's result set since its previous report.
struct BrowseResultChange {
  enum class Kind { added, removed, changed, identical };
  Kind kind;
  BrowseResult result;                    // the added, removed, new or unchanged result
  std::optional<BrowseResult> oldResult;  // for `changed`: the result it replaces
};

// Browses one DNS-SD service type. Handlers run on the browser's own serial queue;
// they are set before start() and may be cleared (set empty) from any thread, after
// which they are not called again.
class ServiceBrowser {
 public:
  using StateHandler = std::function<void(BrowserState)>;
  // The changes of this batch, then the number of results the browser has after them.
  using ResultsHandler = std::function<void(std::vector<BrowseResultChange>, std::size_t)>;

  virtual ~ServiceBrowser() = default;
  virtual void setStateUpdateHandler(StateHandler handler) = 0;
  virtual void setBrowseResultsChangedHandler(ResultsHandler handler) = 0;
  virtual void start() = 0;
  // Stops browsing; reports `cancelled` through a state handler that is still set.
  virtual void cancel() = 0;
};

// Makes a browser for a service type such as "_oca._tcp." in the default domain.
using ServiceBrowserFactory = std::function<std::shared_ptr<ServiceBrowser>(const std::string& serviceType)>;

}  // namespace tarn
