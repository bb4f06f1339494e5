#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/aes70/Ocp1Codec.h"
#include "platform/runtime/Asio.h"

namespace aes70 {

class Ocp1Connection;

// A property value as read from a device: a text, or a value of some other shape
// (kept as its raw parameter bytes).
using PropertyValue = std::variant<std::string, Bytes>;

// What is known of a property: nothing yet, a value, or the error of the last request.
class PropertyState {
 public:
  static PropertyState notYetKnown() { return PropertyState(); }
  static PropertyState value(PropertyValue v) { return PropertyState(std::move(v)); }
  static PropertyState error(std::exception_ptr e) { return PropertyState(e); }

  bool isKnown() const { return !std::holds_alternative<std::monostate>(state_); }
  const PropertyValue* valueIf() const { return std::get_if<PropertyValue>(&state_); }
  std::exception_ptr errorIf() const {
    const auto* e = std::get_if<std::exception_ptr>(&state_);
    return e ? *e : nullptr;
  }

 private:
  PropertyState() = default;
  explicit PropertyState(PropertyValue v) : state_(std::move(v)) {}
  explicit PropertyState(std::exception_ptr e) : state_(e) {}
  std::variant<std::monostate, PropertyValue, std::exception_ptr> state_;
};

// The DeviceName property (3.4) of the device manager, read with GetDeviceName (3.4).
class DeviceNameProperty {
 public:
  static constexpr std::uint16_t propertyLevel = 3, propertyIndex = 4;
  static constexpr std::uint16_t getterLevel = 3, getterIndex = 4;
  static constexpr std::uint16_t setterLevel = 3, setterIndex = 5;

  explicit DeviceNameProperty(Ocp1Connection& connection);
  ~DeviceNameProperty();

  // Safe from any thread.
  PropertyState currentState() const;

  // Asks the device for the value; its outcome, value or error, becomes the state.
  tarn::Awaitable<PropertyValue> requestValue();

  // The property's states: first the current one (when known), then every later change.
  // Ends (gives nothing) when the connection goes away. Use from one coroutine at a time.
  class StateStream {
   public:
    tarn::Awaitable<std::optional<PropertyState>> next();

   private:
    friend class DeviceNameProperty;
    StateStream(std::shared_ptr<struct PropertyChannel> channel, tarn::Executor actor)
        : channel_(std::move(channel)), actor_(std::move(actor)) {}
    std::shared_ptr<struct PropertyChannel> channel_;
    tarn::Executor actor_;  // the connection's
    std::uint64_t seen_ = 0;
  };
  StateStream states();

  // The connection is going away: open streams end.
  void close();

 private:
  void setState(PropertyState state);

  Ocp1Connection& connection_;
  std::shared_ptr<struct PropertyChannel> channel_;
};

// The device manager object (object number 1).
class OcaDeviceManager {
 public:
  static constexpr std::uint32_t objectNumber = 1;
  explicit OcaDeviceManager(Ocp1Connection& connection) : deviceName(connection) {}

  DeviceNameProperty deviceName;
};

}  // namespace aes70
