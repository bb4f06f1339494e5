#include "OcaDeviceManager.h"

#include <list>

#include <boost/asio/as_tuple.hpp>

#include "platform/aes70/Ocp1Connection.h"
#include "platform/runtime/Task.h"

namespace aes70 {

struct PropertyChannel {
  mutable std::mutex mutex;
  PropertyState state = PropertyState::notYetKnown();
  std::uint64_t version = 0;  // raised by every known state
  bool closed = false;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;  // touched on the connection's actor only

  void wakeAll() {
    std::list<std::shared_ptr<asio::steady_timer>> woken;
    {
      std::lock_guard lock(mutex);
      woken.swap(waiters);
    }
    for (auto& timer : woken) timer->cancel();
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
    for (;;) {
      std::shared_ptr<asio::steady_timer> waiter;
      {
        std::lock_guard lock(channel.mutex);
        if (channel.version > self.seen_) {
          self.seen_ = channel.version;
          co_return channel.state;
        }
        if (channel.closed) co_return std::nullopt;
        waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
        channel.waiters.push_back(waiter);
      }
      co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await tarn::isTaskCancelled()) {
        std::lock_guard lock(channel.mutex);
        channel.waiters.remove(waiter);
        std::rethrow_exception(tarn::makeCancellationError());
      }
    }
  };
  co_return co_await tarn::awaitOn(actor_, body(*this));
}

}  // namespace aes70
