#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/aes70/OcaDeviceManager.h"
#include "platform/aes70/Ocp1Codec.h"
#include "platform/aes70/Ocp1Errors.h"
#include "platform/runtime/Asio.h"

namespace aes70 {

namespace asio = boost::asio;
using tarn::Awaitable;
using tarn::Executor;

struct BatchingOptions {
  std::size_t batchSize = 0;
  std::chrono::milliseconds batchThreshold{0};
};

// How a connection behaves. This library makes one connect attempt and never reconnects
// on its own and sends every command on its own, whatever the reconnection values and
// the batching say; they are carried for callers that set them.
struct ConnectionOptions {
  enum Flag : std::uint32_t {
    automaticReconnect = 1u << 0,
    refreshDeviceTreeOnConnection = 1u << 1,
    retainObjectCacheAfterDisconnect = 1u << 2,
  };
  std::uint32_t flags = 0;
  std::chrono::milliseconds connectionTimeout{2000};
  std::chrono::milliseconds responseTimeout{2000};
  struct Reconnection {
    int maxTries = 15;
    std::chrono::milliseconds pauseBetweenTries{250};
    int exponentialBackoffFrom = 3;  // first try that backs off
    int exponentialBackoffUpTo = 8;  // exclusive
  } reconnection;
  std::optional<BatchingOptions> batching;
};

enum class ConnectionState { notConnected, connecting, connected, reconnecting, timedOut, failed };

// An OCP.1 controller connection. Subclasses supply the transport through the virtual
// hooks; the library frames PDUs, matches responses to commands, keeps the connection
// alive and tracks its state. All connection work runs on the connection's actor: a serial
// executor given at construction, connectionActor() by default.
class Ocp1Connection : public std::enable_shared_from_this<Ocp1Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ocp1Connection(ConnectionOptions options, Executor actor = connectionActor());
  virtual ~Ocp1Connection();
  Ocp1Connection(const Ocp1Connection&) = delete;
  Ocp1Connection& operator=(const Ocp1Connection&) = delete;

  // The one serial executor shared by all connections made without one of their own.
  static Executor connectionActor();
  // The serial executor this connection's work runs on.
  const Executor& actor() const { return actor_; }

  // --- transport hooks ---
  // Keep-alive interval; zero sends none and watches for none.
  virtual std::chrono::milliseconds heartbeatInterval() const { return std::chrono::seconds(1); }
  // Names the connection: its description, its log name and its identity.
  virtual std::string connectionPrefix() const = 0;
  virtual Awaitable<void> connectDevice() = 0;
  virtual Awaitable<void> disconnectDevice() { co_return; }
  // Exactly `length` bytes, fewer only when the stream ended; empty means the peer is gone.
  virtual Awaitable<Bytes> read(std::size_t length) = 0;
  // Sends whole PDUs; returns the count of bytes taken.
  virtual Awaitable<std::size_t> write(Bytes bytes) = 0;
  virtual bool isDatagramTransport() const { return heartbeatInterval() > std::chrono::milliseconds::zero(); }

  // --- the keep-alive watch's clock ---
  // The time the watch reads when a message goes out or comes in and when it checks, and
  // its wait between checks: the steady clock unless a subclass drives a clock of its own.
  virtual Clock::time_point now() const { return Clock::now(); }
  virtual Awaitable<void> sleepFor(Clock::duration duration);

  // --- operations (any executor; they run on the connection's actor) ---
  // One attempt, bounded by the connection timeout for stream transports.
  Awaitable<void> connect();
  // Stops the receive loop, fails pending requests, then closes the transport.
  Awaitable<void> disconnect();
  // Sends one command that requires a response and returns the response, whatever its status.
  Awaitable<Response> sendCommandRrq(std::uint32_t targetONo, std::uint16_t methodLevel, std::uint16_t methodIndex,
                                     std::uint8_t parameterCount = 0, Bytes parameters = {});

  ConnectionState connectionState() const { return state_; }  // read on the actor
  const ConnectionOptions& options() const { return options_; }
  // The device manager (object number 1), made with the connection.
  OcaDeviceManager& deviceManager() { return deviceManager_; }

  friend bool operator==(const Ocp1Connection& a, const Ocp1Connection& b) {
    return a.connectionPrefix() == b.connectionPrefix();
  }

 private:
  struct PendingRequest;

  Awaitable<void> connectOnActor();
  Awaitable<void> disconnectOnActor();
  Awaitable<Response> sendOnActor(Command command);
  Awaitable<void> sendPdu(Bytes pdu);
  Awaitable<void> receiveLoop();
  Awaitable<void> keepAliveLoop();
  // Runs `loop` on the connection's actor until it ends or the session ends.
  void spawnSessionLoop(Awaitable<void> (Ocp1Connection::*loop)());
  void handlePdu(const Pdu& pdu);
  void endSession(std::exception_ptr error);

  ConnectionOptions options_;
  const Executor actor_;
  ConnectionState state_ = ConnectionState::notConnected;
  std::uint32_t nextHandle_ = 1;
  std::map<std::uint32_t, std::shared_ptr<PendingRequest>> pending_;
  Clock::time_point lastMessageSent_{};
  Clock::time_point lastMessageReceived_{};
  std::uint64_t session_ = 0;  // bumped by every connect and disconnect
  // One signal per running loop: a signal serves a single slot, and each loop keeps its own
  // alive until it has finished, since its coroutine frames refer to it to the end.
  std::vector<std::shared_ptr<asio::cancellation_signal>> sessionStops_;
  std::shared_ptr<asio::steady_timer> firstMessage_;  // datagram connect waits on it
  bool firstMessageSeen_ = false;                     // since the last connect
  OcaDeviceManager deviceManager_;
};

}  // namespace aes70
