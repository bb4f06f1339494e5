#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/network/Endpoint.h"
#include "platform/runtime/Asio.h"

namespace tarn {

// A network failure with the system's description of it.
class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(const std::string& description) : std::runtime_error(description) {}
  explicit NetworkError(const boost::system::error_code& ec) : std::runtime_error(ec.message()), code_(ec) {}
  const boost::system::error_code& code() const { return code_; }

 private:
  boost::system::error_code code_;
};

// One TCP connection to an endpoint that reports its progress as states: setup, preparing
// (resolving and connecting), waiting (the peer refuses or cannot be reached; it retries
// until cancelled), ready, failed (e.g. a DNS-SD service that cannot be resolved) and
// cancelled. Callbacks run on the executor given at creation, never inline.
class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
 public:
  enum class State { setup, preparing, waiting, ready, failed, cancelled };
  struct StateUpdate {
    State state;
    std::string error;  // for waiting and failed
  };
  using StateHandler = std::function<void(StateUpdate)>;
  using Bytes = std::vector<std::uint8_t>;
  // Content (possibly shorter than asked when the stream ended), whether the stream ended,
  // and an error.
  using ReceiveCompletion = std::function<void(Bytes, bool endOfStream, std::optional<NetworkError>)>;
  using SendCompletion = std::function<void(std::optional<NetworkError>)>;

  // Resolves a DNS-SD service to addresses and calls `done` once, on any thread, with the
  // addresses or an error text. Returns a function that abandons the resolution.
  using ServiceResolution = std::function<void(std::vector<boost::asio::ip::tcp::endpoint>, std::string error)>;
  using ServiceResolver = std::function<std::function<void()>(const Endpoint::Service&, ServiceResolution done)>;

  // How long a waiting connection pauses before it tries again.
  static constexpr std::chrono::milliseconds retryInterval{500};

  static std::shared_ptr<TCPConnection> create(Endpoint endpoint, Executor callbackExecutor,
                                               ServiceResolver resolver = {});
  ~TCPConnection();

  // May be called from any thread, also from inside the handler; an empty function clears it.
  void setStateUpdateHandler(StateHandler handler);
  void start();
  void cancel();
  // Receives between `minimum` and `maximum` bytes; never takes more out of the stream.
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  // Sends all of `content`; completes once the stack has taken it.
  void send(Bytes content, SendCompletion completion);
  // The remote address of the established path; nothing before one exists.
  std::optional<Endpoint> remoteEndpoint() const;

 private:
  TCPConnection(Endpoint endpoint, Executor callbackExecutor, ServiceResolver resolver);

  void report(State state, std::string error = {});
  void attempt();
  void connectTo(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
  void waitAndRetry(const std::string& error);

  const Endpoint endpoint_;
  Executor callbackExecutor_;
  Executor callbackStrand_;                     // keeps state reports in order without serialising other callbacks
  asio::strand<asio::any_io_executor> strand_;  // owns every member below
  ServiceResolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver hostResolver_;
  asio::steady_timer retryTimer_;
  std::function<void()> cancelServiceResolution_;
  State state_ = State::setup;
  bool started_ = false;
  bool endOfStream_ = false;

  mutable std::mutex remoteMutex_;
  std::optional<Endpoint> remote_;

  std::recursive_mutex handlerMutex_;
  StateHandler handler_;
};

}  // namespace tarn
