#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sigc++/connection.h>

#include "platform/runtime/Asio.h"
#include "platform/runtime/ObservableObject.h"

namespace tarn {

// Turns the change announcements of observable objects into calls of `refresh` on
// `executor`, queued after the announcing work: a burst of changes within one turn of
// the loop gives one refresh, which then reads every change. Used on `executor` only.
class CoalescedRefresh {
 public:
  CoalescedRefresh(Executor executor, std::function<void()> refresh)
      : executor_(std::move(executor)), state_(std::make_shared<State>(std::move(refresh))) {}
  // A refresh still queued then does nothing.
  ~CoalescedRefresh() {
    state_->refresh = nullptr;
    for (auto& c : connections_) c.disconnect();
  }
  CoalescedRefresh(const CoalescedRefresh&) = delete;
  CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

  // Schedules a refresh at each change `object` announces, until this is destroyed.
  void observe(ObservableObject& object) {
    connections_.push_back(object.objectWillChange.connect([this] { schedule(); }));
  }

  void schedule() {
    if (state_->queued) return;
    state_->queued = true;
    asio::post(executor_, [state = state_] {
      state->queued = false;
      if (state->refresh) state->refresh();
    });
  }

 private:
  struct State {
    explicit State(std::function<void()> f) : refresh(std::move(f)) {}
    std::function<void()> refresh;
    bool queued = false;
  };
  Executor executor_;
  std::shared_ptr<State> state_;
  std::vector<sigc::connection> connections_;
};

}  // namespace tarn
