/*
 * Keeps the last known DeviceName state in a PropertyChannel that the property shares with its
 * StateStreams. requestValue runs the get command on the connection's actor and records the value
 * or error through setState, which raises the channel's version and wakes every enrolled stream.
 * Each stream remembers the last version it returned, so states set in quick succession collapse:
 * with seen_ at 2 and two setState calls, the next call returns only the newer state and stores 4.
 * After close, a stream still gets any state it has not yet seen, and then ends.
 */
#include "OcaDeviceManager.h"

#include <list>

#include "platform/aes70/Ocp1Connection.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/WakeSignal.h"

namespace aes70 {

// Held by shared_ptr in the property and in each stream, so a stream from states() keeps it alive
// after the property is destroyed.
struct PropertyChannel {
  mutable std::mutex mutex;
  PropertyState state = PropertyState::notYetKnown();
  std::uint64_t version = 0;  // raised by every known state
  bool closed = false;
  // Streams waiting for the next state. A state may be set, or the channel closed, on any
  // thread, also while a stream is between enrolling here and waiting.
  std::list<std::shared_ptr<tarn::WakeSignal>> waiters;  // guarded by mutex

  // The list is swapped out under the lock and woken outside it, so no wake runs while the mutex
  // is held, and streams that enrol during the wake go into the fresh list for the next change.
  void wakeAll() {
    std::list<std::shared_ptr<tarn::WakeSignal>> woken;
    {
      std::lock_guard lock(mutex);
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->wake();
  }
};

DeviceNameProperty::DeviceNameProperty(Ocp1Connection& connection)
    : connection_(connection), channel_(std::make_shared<PropertyChannel>()) {}

DeviceNameProperty::~DeviceNameProperty() {
  close();
}

PropertyState DeviceNameProperty::currentState() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->state;
}

void DeviceNameProperty::setState(PropertyState state) {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->state = std::move(state);
    ++channel_->version;
  }
  channel_->wakeAll();
}

// Only the first call wakes streams; later calls, such as the destructor's after an explicit
// close, return at once.
void DeviceNameProperty::close() {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return;
    channel_->closed = true;
  }
  channel_->wakeAll();
}

tarn::Awaitable<PropertyValue> DeviceNameProperty::requestValue() {
  auto request = [](DeviceNameProperty& self) -> tarn::Awaitable<PropertyValue> {
    try {
      const Response response =
          co_await self.connection_.sendCommandRrq(OcaDeviceManager::objectNumber, getterLevel, getterIndex);
      if (response.status != static_cast<std::uint8_t>(Status::OK)) throw StatusError(response.status);
      PropertyValue value = response.parameters;
      // With no parameters the value stays as the raw parameter bytes; otherwise the first
      // parameter is decoded as a string.
      if (response.parameterCount >= 1) {
        std::size_t offset = 0;
        value = readString(response.parameters, offset);
      }
      self.setState(PropertyState::value(value));
      co_return value;
    } catch (...) {
      const auto error = std::current_exception();
      // A cancelled request says nothing about the device.
      if (!tarn::isCancellationError(error)) self.setState(PropertyState::error(error));
      throw;
    }
  };
  co_return co_await tarn::awaitOn(connection_.actor(), request(*this));
}

DeviceNameProperty::StateStream DeviceNameProperty::states() {
  return StateStream(channel_, connection_.actor());
}

tarn::Awaitable<std::optional<PropertyState>> DeviceNameProperty::StateStream::next() {
  auto body = [](StateStream& self) -> tarn::Awaitable<std::optional<PropertyState>> {
    PropertyChannel& channel = *self.channel_;
    const tarn::Executor executor = co_await asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<tarn::WakeSignal>(executor);
      {
        std::lock_guard lock(channel.mutex);
        // Version is checked before closed, so a state set just before close is still delivered.
        // The check and the enrolment share one lock with setState's bump, so a change made after
        // this check always finds this waiter in the list.
        if (channel.version > self.seen_) {
          self.seen_ = channel.version;
          co_return channel.state;
        }
        if (channel.closed) co_return std::nullopt;
        channel.waiters.push_back(waiter);
      }
      // Removes this stream's waiter when the wait ends without a wake; a woken waiter was already
      // taken out by wakeAll's swap.
      const auto forget = [&] {
        std::lock_guard lock(channel.mutex);
        channel.waiters.remove(waiter);
      };
      bool woken = false;
      try {
        woken = co_await waiter->wait();
      } catch (...) {
        forget();  // cancelled already before the wait began
        throw;
      }
      if (!woken) {
        forget();
        std::rethrow_exception(tarn::makeCancellationError());
      }
    }
  };
  co_return co_await tarn::awaitOn(actor_, body(*this));
}

}  // namespace aes70
