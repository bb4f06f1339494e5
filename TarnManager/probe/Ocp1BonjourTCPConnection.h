#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/aes70/Ocp1Connection.h"
#include "platform/network/Endpoint.h"
#include "platform/network/TCPConnection.h"

namespace tarn {

// The error of a connect attempt that neither became ready nor failed in time.
class ConnectionTimeoutError : public std::runtime_error {
 public:
  ConnectionTimeoutError() : std::runtime_error("Connection timed out") {}
};

// Carries the OCP.1 byte stream over one TCP connection to a device endpoint: a DNS-SD
// service (resolved while connecting) or a host and port. Always TCP, also for a device
// announced over UDP. A stream transport without keep-alive.
class Ocp1BonjourTCPConnection : public aes70::Ocp1Connection {
 public:
  static constexpr std::chrono::milliseconds connectTimeout{4500};

  // The connection's work, its socket callbacks and its connect timer run on `actor`.
  Ocp1BonjourTCPConnection(Endpoint endpoint, aes70::ConnectionOptions options,
                           TCPConnection::ServiceResolver resolver = {}, Executor actor = connectionActor());
  ~Ocp1BonjourTCPConnection() override;

  std::chrono::milliseconds heartbeatInterval() const override { return std::chrono::milliseconds::zero(); }
  std::string connectionPrefix() const override;
  Awaitable<void> connectDevice() override;
  Awaitable<void> disconnectDevice() override;
  Awaitable<aes70::Bytes> read(std::size_t length) override;
  Awaitable<std::size_t> write(aes70::Bytes bytes) override;
  bool isDatagramTransport() const override { return false; }

  // The address label of the endpoint the connection reached ("host:port (tcp)"), or of
  // the endpoint it was made for when there is no connected path. Call on the connection's actor.
  std::string connectedAddressLabel(const std::string& protocolLabel) const;

 private:
  struct ResumeState {
    std::mutex lock;
    bool resumed = false;
    // True for exactly one caller: the one that may resume the connect attempt.
    bool claim() {
      std::lock_guard guard(lock);
      if (resumed) return false;
      resumed = true;
      return true;
    }
  };

  const Endpoint endpoint_;
  std::shared_ptr<TCPConnection> nwConnection_;  // touched on the connection's actor only
  TCPConnection::ServiceResolver resolver_;
};

}  // namespace tarn
