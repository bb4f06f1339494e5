#include "OCADeviceProber.h"

#include "platform/foundation/UTF8.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Log.h"

namespace tarn {

using namespace std::chrono_literals;

aes70::ConnectionOptions OCADeviceProber::probeConnectionOptions() {
  aes70::ConnectionOptions options;
  options.flags = 0;  // no reconnection of a lost probe connection
  options.connectionTimeout = 2s;
  options.responseTimeout = 5s;
  options.reconnection.maxTries = 15;
  options.reconnection.pauseBetweenTries = 250ms;
  options.reconnection.exponentialBackoffFrom = 3;
  options.reconnection.exponentialBackoffUpTo = 8;
  options.batching = std::nullopt;
  return options;
}

OCADeviceProber::OCADeviceProber(TCPConnection::ServiceResolver resolver) : resolver_(std::move(resolver)) {}

// The whole attempt, its connection, the connection's socket and timers included, runs on
// one lane: its many small steps hand over to each other on one thread.
Awaitable<DeviceProbeResult> OCADeviceProber::probe(DiscoveredService record) {
  co_return co_await awaitOn(backgroundLane(), probeOnActor(std::move(record)));
}

Awaitable<void> OCADeviceProber::connectStep(std::shared_ptr<Ocp1BonjourTCPConnection> connection, std::string name) {
  logLine("🔌 Connecting to " + escapedForLog(name) + "...");
  co_await connection->connect();
  logLine("✅ Connected to " + escapedForLog(name));
}

void OCADeviceProber::startDisconnect(std::shared_ptr<Ocp1BonjourTCPConnection> connection) {
  Executor actor = connection->actor();
  asio::co_spawn(
      std::move(actor),
      [connection]() -> Awaitable<void> {
        try {
          co_await connection->disconnect();
        } catch (...) {
          // Nothing waits for the close, so there is no one to tell.
        }
      },
      asio::detached);
}

Awaitable<DeviceProbeResult> OCADeviceProber::probeOnActor(DiscoveredService record) {
  Executor lane = co_await asio::this_coro::executor;
  auto connection =
      std::make_shared<Ocp1BonjourTCPConnection>(record.endpoint, probeConnectionOptions(), resolver_, lane);
  const std::string word = transportWord(record.type);

  try {
    co_await withTimeout<void>(probeStepTimeout, connectStep(connection, record.name));
  } catch (...) {
    startDisconnect(connection);
    throw;
  }

  std::string name;
  try {
    name = co_await withTimeout<std::string>(probeStepTimeout, fetchDeviceName(connection));
  } catch (...) {
    startDisconnect(connection);
    throw;
  }

  std::string label;
  if (auto manual = record.manualAddressLabel()) {
    label = *manual;
  } else {
    label = connection->connectedAddressLabel(word);  // this runs on the connection's actor
  }
  startDisconnect(connection);
  co_return DeviceProbeResult{std::move(name), std::move(label)};
}

Awaitable<std::string> OCADeviceProber::fetchDeviceName(std::shared_ptr<Ocp1BonjourTCPConnection> connection) {
  auto& property = connection->deviceManager().deviceName;
  const auto fromState = [](const aes70::PropertyState& state) -> std::string {
    if (auto error = state.errorIf()) {
      try {
        std::rethrow_exception(error);
      } catch (const aes70::ResponseTimedOutError&) {
        // The library's wait for the answer is as long as the step's and began a moment
        // later; whichever ends first, the device did not answer in time.
        throw ProbeError(ProbeError::Kind::timeout);
      }
    }
    const auto* text = std::get_if<std::string>(state.valueIf());
    if (text == nullptr || text->empty()) throw ProbeError(ProbeError::Kind::noValue);
    return *text;
  };

  const auto current = property.currentState();
  if (current.isKnown()) co_return fromState(current);

  try {
    co_await property.requestValue();
  } catch (...) {
    // The request's outcome becomes the property's state; the stream reports it.
    if (isCancellationError(std::current_exception())) throw;
  }
  auto states = property.states();
  auto first = co_await states.next();
  if (!first) throw ProbeError(ProbeError::Kind::noValue);
  co_return fromState(*first);
}

}  // namespace tarn
