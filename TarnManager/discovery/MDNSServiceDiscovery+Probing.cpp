#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "MDNSServiceDiscovery.h"
#include "platform/foundation/DurationText.h"
#include "platform/foundation/UTF8.h"
#include "platform/runtime/ErrorText.h"
#include "platform/runtime/Log.h"

namespace tarn {

namespace {

std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorMessage(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void MDNSServiceDiscovery::startProbe(const DiscoveredService& record) {
  if (probingEnded_) return;
  const std::string id = record.id;
  if (auto it = proberTasks_.find(id); it != proberTasks_.end()) retireProbe(std::move(it->second));
  const std::int64_t generation = ++deviceProbeGenerations_[id];
  deviceProbeStatuses_.mutate([&](auto& statuses) { statuses.insert_or_assign(id, DeviceProbeStatus::pending()); });
  Task task = spawnTask(asio::make_strand(environment_.backgroundExecutor),
                        [weak = weak_from_this(), record, generation](TaskCancellation cancellation) {
                          return runDeviceProbe(weak, record, record.id, generation, cancellation);
                        });
  proberTasks_.insert_or_assign(id, std::move(task));
}

void MDNSServiceDiscovery::retireProbe(Task task) {
  task.cancel();
  std::erase_if(retiredProbes_, [](const Task& t) { return t.finished(); });
  if (!task.finished()) retiredProbes_.push_back(std::move(task));
}

Awaitable<void> MDNSServiceDiscovery::endProbing() {
  const auto keep = shared_from_this();
  probingEnded_ = true;
  for (auto& [id, task] : proberTasks_) retireProbe(std::move(task));
  proberTasks_.clear();
  // Without their generations, probes past their last cancellation check store nothing.
  deviceProbeGenerations_.clear();
  const auto tasks = std::exchange(retiredProbes_, {});
  for (const auto& task : tasks) co_await task.ended();
}

bool MDNSServiceDiscovery::claimProbeResult(const std::string& id, std::int64_t generation) {
  const auto current = deviceProbeGenerations_.find(id);
  if (current == deviceProbeGenerations_.end() || current->second != generation) return false;
  proberTasks_.erase(id);
  return true;
}

Awaitable<void> MDNSServiceDiscovery::runDeviceProbe(std::weak_ptr<MDNSServiceDiscovery> registry,
                                                     DiscoveredService record, std::string id, std::int64_t generation,
                                                     TaskCancellation cancellation) {
  // Cancellation is checked at fixed points only, so that a task past its last check still
  // hops to the main actor and meets the generation check there. The checks read the task's
  // own flag, which turns at the cancel() call: the coroutine's cancellation state turns
  // only once the task next suspends, and a wait that is not cancellable (the hops to the
  // main actor) lets that moment pass unseen.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = registry.lock();
  if (!self) co_return;
  co_await attemptProbes(*self, record, id, generation, cancellation);
  // Ours may be the last reference; the registry is only ever torn down on the main actor.
  const Executor main = self->environment().mainExecutor;
  asio::post(main, [self = std::move(self)] {});
}

Awaitable<void> MDNSServiceDiscovery::attemptProbes(MDNSServiceDiscovery& self, const DiscoveredService& record,
                                                    const std::string& id, std::int64_t generation,
                                                    const TaskCancellation& cancellation) {
  const Executor main = self.environment().mainExecutor;
  const auto& retryDelays = self.environment().probeRetryDelays;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(retryDelays)>> == maxProbeAttempts - 1,
                "one wait between each two attempts");
  const std::string attemptsText = std::to_string(maxProbeAttempts);
  std::string lastError;

  for (int attempt = 1; attempt <= maxProbeAttempts; ++attempt) {
    if (cancellation.requested()) co_return;
    auto prober = co_await runOnMain(main, [&self] { return self.prober(); });
    // A cancellation during that hop would not reach the prober: the attempt ends here as
    // the prober would have ended it, with the cancellation error and nothing printed.
    if (cancellation.requested()) co_return;

    std::optional<DeviceProbeResult> result;
    std::exception_ptr error;
    try {
      result = co_await prober->probe(record);
    } catch (...) {
      error = std::current_exception();
    }

    if (result) {
      if (cancellation.requested()) co_return;
      co_await runOnMain(main, [&] {
        if (!self.claimProbeResult(id, generation)) return;
        self.deviceNames_.mutate([&](auto& names) { names.insert_or_assign(id, result->name); });
        self.deviceAddresses_.mutate([&](auto& addresses) { addresses.insert_or_assign(id, result->addressLabel); });
        self.deviceProbeStatuses_.mutate(
            [&](auto& statuses) { statuses.insert_or_assign(id, DeviceProbeStatus::success()); });
        logLine("✅ OCA device name: " + escapedForLog(result->name) + " for " + escapedForLog(record.name));
      });
      co_return;
    }
    if (isCancellationError(error)) co_return;

    // Every attempt's error is kept, the last one included: it is the one the failure reports.
    lastError = describeError(error);
    logLine("⚠️ Probe attempt " + std::to_string(attempt) + "/" + attemptsText + " failed for " +
            escapedForLog(record.name) + ": " + escapedForLog(lastError));
    if (attempt == maxProbeAttempts) break;

    if (cancellation.requested()) co_return;
    const auto wait = retryDelays[static_cast<std::size_t>(attempt - 1)];
    logLine("🔄 Retrying probe for " + escapedForLog(record.name) + " (attempt " + std::to_string(attempt + 1) + "/" +
            attemptsText + ") in " + durationText(wait) + "…");
    bool waited = true;
    try {
      co_await sleepFor(wait);
    } catch (...) {
      waited = false;  // only a cancellation ends the wait early
    }
    if (!waited) co_return;
  }

  if (cancellation.requested()) co_return;
  co_await runOnMain(main, [&] {
    if (!self.claimProbeResult(id, generation)) return;
    self.deviceProbeStatuses_.mutate(
        [&](auto& statuses) { statuses.insert_or_assign(id, DeviceProbeStatus::failure(lastError)); });
    logLine("⚠️ Device name probe failed for " + escapedForLog(record.name) + " after " + attemptsText +
            " attempts");
  });
}

}  // namespace tarn
