#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/aes70/OcaDeviceManager.h"
#include "platform/aes70/Ocp1Codec.h"
#include "platform/aes70/Ocp1Errors.h"
#include "platform/runtime/Asio.h"

namespace aes70 {

namespace asio = boost::asio;
using tarn::Awaitable;
using tarn::Executor;

// How long a connection waits for the transport to connect and for each response.
struct ConnectionOptions {
  std::chrono::milliseconds connectionTimeout{2000};
  std::chrono::milliseconds responseTimeout{2000};
};

// An OCP.1 controller connection over a byte stream. Subclasses supply the transport
// through the virtual hooks; the library frames PDUs, matches responses to commands and
// tracks its state. It sends each command in a PDU of its own and no keep-alives (a
// device's are read and ignored), and makes one connect attempt: a lost connection stays
// lost until the caller connects again. All connection work runs on the connection's
// actor: a serial executor given at construction, connectionActor() by default.
class Ocp1Connection : public std::enable_shared_from_this<Ocp1Connection> {
 public:
  explicit Ocp1Connection(ConnectionOptions options, Executor actor = connectionActor());
  virtual ~Ocp1Connection();
  Ocp1Connection(const Ocp1Connection&) = delete;
  Ocp1Connection& operator=(const Ocp1Connection&) = delete;

  // The one serial executor shared by all connections made without one of their own.
  static Executor connectionActor();
  // The serial executor this connection's work runs on.
  const Executor& actor() const { return actor_; }

  // --- transport hooks ---
  virtual Awaitable<void> connectDevice() = 0;
  virtual Awaitable<void> disconnectDevice() { co_return; }
  // Exactly `length` bytes, fewer only when the stream ended; empty means the peer is gone.
  virtual Awaitable<Bytes> read(std::size_t length) = 0;
  // Sends whole PDUs; returns the count of bytes taken.
  virtual Awaitable<std::size_t> write(Bytes bytes) = 0;

  // --- operations (any executor; they run on the connection's actor) ---
  // One attempt, bounded by the connection timeout.
  Awaitable<void> connect();
  // Stops the receive loop, fails pending requests, then closes the transport.
  Awaitable<void> disconnect();
  // Sends one command that requires a response and returns the response, whatever its status.
  Awaitable<Response> sendCommandRrq(std::uint32_t targetONo, std::uint16_t methodLevel, std::uint16_t methodIndex,
                                     std::uint8_t parameterCount = 0, Bytes parameters = {});

  // The device manager (object number 1), made with the connection.
  OcaDeviceManager& deviceManager() { return deviceManager_; }

 private:
  struct PendingRequest;

  Awaitable<void> connectOnActor();
  Awaitable<void> disconnectOnActor();
  Awaitable<Response> sendOnActor(Command command);
  Awaitable<void> sendPdu(Bytes pdu);
  Awaitable<void> receiveLoop();
  // Runs the receive loop on the connection's actor until it ends or the session ends.
  void spawnReceiveLoop();
  void handlePdu(const Pdu& pdu);
  void endSession(std::exception_ptr error);

  ConnectionOptions options_;
  const Executor actor_;
  enum class State { notConnected, connecting, connected } state_ = State::notConnected;
  std::uint32_t nextHandle_ = 1;
  std::map<std::uint32_t, std::shared_ptr<PendingRequest>> pending_;
  std::uint64_t session_ = 0;  // bumped by every connect and disconnect
  // Stops the running receive loop. A signal serves a single slot, so every loop gets its
  // own, and keeps it alive until it has finished, since its coroutine frames refer to it
  // to the end (a loop of an ended session may still be winding down).
  std::shared_ptr<asio::cancellation_signal> receiveStop_;
  OcaDeviceManager deviceManager_;
};

}  // namespace aes70
