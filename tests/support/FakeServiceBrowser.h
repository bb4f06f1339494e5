#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/network/ServiceBrowser.h"

namespace tarn::test {

// A browser driven by the test: it records what the registry does with it and hands
// the test's batches and states to whatever handlers are set.
class FakeServiceBrowser : public ServiceBrowser {
 public:
  explicit FakeServiceBrowser(std::string type) : type(std::move(type)) {}

  void setStateUpdateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
  void setBrowseResultsChangedHandler(ResultsHandler handler) override { resultsHandler = std::move(handler); }
  void start() override { ++startCount; }
  void cancel() override {
    ++cancelCount;
    if (stateHandler) stateHandler(BrowserState{BrowserState::Kind::cancelled, {}});
  }

  // `all` is the whole result set after the batch; the handler is told its size.
  void deliver(const std::vector<BrowseResult>& all, std::vector<BrowseResultChange> changes) {
    if (resultsHandler) resultsHandler(std::move(changes), all.size());
  }
  void report(BrowserState state) {
    if (stateHandler) stateHandler(std::move(state));
  }

  std::string type;
  StateHandler stateHandler;
  ResultsHandler resultsHandler;
  int startCount = 0;
  int cancelCount = 0;
};

// Makes fake browsers and keeps every one it made, in order.
struct FakeBrowserFactory {
  std::vector<std::shared_ptr<FakeServiceBrowser>> made;

  ServiceBrowserFactory factory() {
    return [this](const std::string& type) {
      auto browser = std::make_shared<FakeServiceBrowser>(type);
      made.push_back(browser);
      return browser;
    };
  }
};

}  // namespace tarn::test
