#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace aes70 {

// Errors of the controller library. what() is the description that callers log.
class Ocp1Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotConnectedError : public Ocp1Error {
 public:
  NotConnectedError() : Ocp1Error("Not connected") {}
};

class ConnectionTimedOutError : public Ocp1Error {
 public:
  ConnectionTimedOutError() : Ocp1Error("OCP.1 connection timed out") {}
};

class AlreadyConnectedError : public Ocp1Error {
 public:
  AlreadyConnectedError() : Ocp1Error("Connection is already connected or connecting") {}
};

class ResponseTimedOutError : public Ocp1Error {
 public:
  ResponseTimedOutError() : Ocp1Error("Response timed out") {}
};

class PduSendingFailedError : public Ocp1Error {
 public:
  PduSendingFailedError() : Ocp1Error("PDU sending failed") {}
};

// A device answered with a status other than OK.
class StatusError : public Ocp1Error {
 public:
  explicit StatusError(std::uint8_t status);
  std::uint8_t status() const { return status_; }

 private:
  std::uint8_t status_;
};

}  // namespace aes70
