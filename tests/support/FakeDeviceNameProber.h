#pragma once

#include <cerrno>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include "TarnManager/discovery/DeviceNameProber.h"
#include "platform/runtime/Task.h"

namespace tarn::test {

// The error a scripted attempt fails with; what() is the description the registry reports.
struct FakeProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one probe attempt does.
struct ProbeOutcome {
  enum class Kind {
    succeed,                  // returns `result`
    fail,                     // throws FakeProbeError(error)
    connectionRefused,        // throws the system error a refused connect throws, with its source location
    failNonStandard,          // throws something that is no std::exception
    cancelled,                // throws the cancellation error, as a cancelled attempt does
    hold,                     // waits until its task is cancelled (then as `cancelled`) or the test releases it
    holdThroughCancellation,  // waits until the test releases it, whatever its task is asked
  };
  Kind kind = Kind::hold;
  DeviceProbeResult result;
  std::string error;
  // Runs on the attempt's executor just before the attempt ends: lets a test act at the
  // moment a probe finishes, before its task can check for cancellation again.
  std::function<void()> beforeFinishing;

  static ProbeOutcome succeed(std::string name, std::string address) {
    return {Kind::succeed, {std::move(name), std::move(address)}, {}, {}};
  }
  static ProbeOutcome fail(std::string description) { return {Kind::fail, {}, std::move(description), {}}; }
  static ProbeOutcome failConnectionRefused() { return {Kind::connectionRefused, {}, {}, {}}; }
  static ProbeOutcome failNonStandard() { return {Kind::failNonStandard, {}, {}, {}}; }
  static ProbeOutcome cancelled() { return {Kind::cancelled, {}, {}, {}}; }
  static ProbeOutcome hold() { return {}; }
  static ProbeOutcome holdThroughCancellation() { return {Kind::holdThroughCancellation, {}, {}, {}}; }

  ProbeOutcome then(std::function<void()> hook) && {
    beforeFinishing = std::move(hook);
    return std::move(*this);
  }
};

// A prober driven by the test: each attempt on a record id takes the next outcome scripted
// for that id (an attempt with nothing scripted holds). Records every call. Safe to use
// from probe tasks on any thread.
class FakeDeviceNameProber : public DeviceNameProber {
 public:
  void script(const std::string& id, std::vector<ProbeOutcome> outcomes) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[id];
    for (auto& o : outcomes) queue.push_back(std::move(o));
  }

  // Ends the attempts on `id` that are holding now with `outcome` (not `hold`); returns how many.
  int release(const std::string& id, const ProbeOutcome& outcome) {
    std::vector<std::shared_ptr<Held>> toWake;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : held_[id]) {
        if (auto held = weak.lock(); held && !held->releasedWith) {
          held->releasedWith = outcome;
          toWake.push_back(held);
        }
      }
    }
    for (auto& held : toWake) asio::post(held->timer.get_executor(), [held] { held->timer.cancel(); });
    return static_cast<int>(toWake.size());
  }

  // Ends every holding attempt with `outcome`.
  void releaseAll(const ProbeOutcome& outcome) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, list] : held_) ids.push_back(id);
    }
    for (const auto& id : ids) release(id, outcome);
  }

  std::vector<DiscoveredService> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int callCount(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& r) { return r.id == id; }));
  }
  // Attempts on `id` that are holding now.
  int heldCount(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return 0;
    return static_cast<int>(
        std::count_if(it->second.begin(), it->second.end(), [](const auto& w) { return !w.expired(); }));
  }

  Awaitable<DeviceProbeResult> probe(DiscoveredService record) override {
    ProbeOutcome outcome;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(record);
      auto& queue = scripts_[record.id];
      if (!queue.empty()) {
        outcome = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (outcome.kind == ProbeOutcome::Kind::hold || outcome.kind == ProbeOutcome::Kind::holdThroughCancellation) {
      auto held = std::make_shared<Held>(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(mutex_);
        held_[record.id].push_back(held);
      }
      // Ends through release() or through the task's cancellation; either way by operation_aborted.
      boost::system::error_code ignored;
      if (outcome.kind == ProbeOutcome::Kind::hold) {
        co_await held->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      } else {
        // As probe tasks have it already: a cancelled task's waits do not throw at once.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await held->timer.async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
      }
      std::lock_guard lock(mutex_);
      auto& list = held_[record.id];
      list.erase(
          std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w.expired() || w.lock() == held; }),
          list.end());
      outcome = held->releasedWith ? std::move(*held->releasedWith) : ProbeOutcome::cancelled();
    }
    if (outcome.beforeFinishing) outcome.beforeFinishing();
    switch (outcome.kind) {
      case ProbeOutcome::Kind::succeed: co_return outcome.result;
      case ProbeOutcome::Kind::fail: throw FakeProbeError(outcome.error);
      case ProbeOutcome::Kind::connectionRefused: {
        static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
        throw boost::system::system_error(
            boost::system::error_code(ECONNREFUSED, boost::system::system_category(), &where));
      }
      case ProbeOutcome::Kind::failNonStandard: throw 42;
      default: std::rethrow_exception(makeCancellationError());
    }
  }

 private:
  struct Held {
    explicit Held(Executor executor) : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<ProbeOutcome> releasedWith;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ProbeOutcome>> scripts_;
  std::map<std::string, std::vector<std::weak_ptr<Held>>> held_;
  std::vector<DiscoveredService> calls_;
};

}  // namespace tarn::test
