#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network/ServiceBrowser.h"

namespace tarn::test {

// Collects what a browser reports (on its poll thread) for the test's thread to wait on.
// The browser hands over each batch's changes and its result count: the log keeps the
// result set those changes make, and checks the count against it.
class BrowserLog {
 public:
  struct Batch {
    std::vector<BrowseResult> results;  // the whole result set after the batch
    std::vector<BrowseResultChange> changes;
  };
  static constexpr std::chrono::seconds kPatience{20};

  void listenTo(ServiceBrowser& browser) {
    browser.setStateUpdateHandler([this](BrowserState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(std::move(state));
      changed_.notify_all();
    });
    browser.setBrowseResultsChangedHandler([this](std::vector<BrowseResultChange> changes, std::size_t total) {
      std::lock_guard lock(mutex_);
      for (const auto& change : changes) {
        const std::string id = change.result.endpoint.debugDescription();
        switch (change.kind) {
          case BrowseResultChange::Kind::added:
            EXPECT_FALSE(current_.contains(id)) << "added twice: " << id;
            current_.insert_or_assign(id, change.result);
            break;
          case BrowseResultChange::Kind::changed:
            EXPECT_TRUE(current_.contains(id)) << "changed without being added: " << id;
            current_.insert_or_assign(id, change.result);
            break;
          case BrowseResultChange::Kind::removed:
            EXPECT_EQ(current_.erase(id), 1u) << "removed without being added: " << id;
            break;
          case BrowseResultChange::Kind::identical: break;
        }
      }
      EXPECT_EQ(total, current_.size());
      std::vector<BrowseResult> results;
      for (const auto& [id, result] : current_) results.push_back(result);
      batches_.push_back({std::move(results), std::move(changes)});
      changed_.notify_all();
    });
  }

  // The first state of `kind` from the `from`th on, waiting for it at most kPatience.
  std::optional<BrowserState> waitForState(BrowserState::Kind kind, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<BrowserState> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (states_[i].kind == kind) {
          found = states_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first batch from the `from`th on with a change of `kind` for the service instance
  // `name`, waiting for it at most kPatience; also that change.
  std::optional<std::pair<Batch, BrowseResultChange>> waitForChange(BrowseResultChange::Kind kind,
                                                                    const std::string& name, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<Batch, BrowseResultChange>> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < batches_.size(); ++i) {
        for (const auto& change : batches_[i].changes) {
          if (change.kind == kind && change.result.endpoint.asService()->name == name) {
            found.emplace(batches_[i], change);
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }

  std::vector<BrowserState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<Batch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BrowserState> states_;
  std::vector<Batch> batches_;
  std::map<std::string, BrowseResult> current_;  // by endpoint
};

}  // namespace tarn::test
