#pragma once

// Byte codec for OCP.1, the TCP framing of AES70: PDUs of commands, responses,
// notifications and keep-alives. All integers are big-endian.
//
// Decoding treats every byte as hostile: any inconsistency is a ProtocolError,
// and no length read from the wire is trusted for an allocation before the bytes
// it claims are known to be present.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace aes70 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSyncByte = 0x3B;
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kPduHeaderSize = 10;
inline constexpr std::uint32_t kMaxPduSize = 1u << 20;  // sane cap on the PDU size field
// Fixed part of each message, counting its own size field.
inline constexpr std::uint32_t kCommandHeaderSize = 17;
inline constexpr std::uint32_t kResponseHeaderSize = 10;

// Object and method the application asks every device for.
inline constexpr std::uint32_t kDeviceManagerONo = 1;
inline constexpr std::uint16_t kGetDeviceNameLevel = 3;
inline constexpr std::uint16_t kGetDeviceNameIndex = 4;

enum class PduType : std::uint8_t {
  Command = 0,
  CommandResponseRequired = 1,
  Notification = 2,
  Response = 3,
  KeepAlive = 4,
};

enum class Status : std::uint8_t {
  OK = 0,
  ProtocolVersionError = 1,
  DeviceError = 2,
  Locked = 3,
  BadFormat = 4,
  BadONo = 5,
  ParameterError = 6,
  ParameterOutOfRange = 7,
  NotImplemented = 8,
  InvalidRequest = 9,
  ProcessingFailed = 10,
  BadMethod = 11,
  PartiallySucceeded = 12,
  Timeout = 13,
  BufferOverflow = 14,
};

// "OK", "DeviceError", ...; "Unknown" for values outside the table.
std::string_view statusName(std::uint8_t status);

class ProtocolError : public std::runtime_error {
  using runtime_error::runtime_error;
};

struct PduHeader {
  std::uint16_t protocolVersion;
  std::uint32_t pduSize;  // every byte of the PDU but the sync byte
  PduType type;
  std::uint16_t messageCount;
  std::size_t totalLength() const { return std::size_t(pduSize) + 1; }
  std::size_t bodyLength() const { return totalLength() - kPduHeaderSize; }
};

struct Command {
  std::uint32_t handle;
  std::uint32_t targetONo;
  std::uint16_t methodLevel;
  std::uint16_t methodIndex;
  std::uint8_t parameterCount;
  Bytes parameters;
  bool operator==(const Command&) const = default;
};

struct Response {
  std::uint32_t handle;
  std::uint8_t status;
  std::uint8_t parameterCount;
  Bytes parameters;
  bool operator==(const Response&) const = default;
};

struct KeepAlive {
  std::chrono::milliseconds interval;
  bool operator==(const KeepAlive&) const = default;
};

// Kept whole (size field included) only so it can be skipped; nothing reads it.
struct Notification {
  Bytes raw;
  bool operator==(const Notification&) const = default;
};

struct Pdu {
  PduType type;
  std::vector<Command> commands;    // Command and CommandResponseRequired
  std::vector<Response> responses;  // Response
  std::vector<Notification> notifications;
  std::optional<KeepAlive> keepAlive;
};

// `header` must be exactly the first kPduHeaderSize bytes of a PDU.
PduHeader decodeHeader(std::span<const std::uint8_t> header);
// `body` must be exactly the header.bodyLength() bytes after the header.
Pdu decodePduBody(const PduHeader& header, std::span<const std::uint8_t> body);
// One whole PDU, nothing before or after it.
Pdu decodePdu(std::span<const std::uint8_t> whole);

// Encoders throw ProtocolError when the messages do not fit one PDU.
Bytes encodeCommands(std::span<const Command> commands, bool responseRequired);
Bytes encodeResponses(std::span<const Response> responses);
Bytes encodeKeepAliveSeconds(std::uint16_t seconds);
Bytes encodeKeepAliveMilliseconds(std::uint32_t ms);

// OcaString: uint16 count of code points, then the UTF-8 bytes.
// Throws ProtocolError if `utf8` is not valid UTF-8 or has more than 65535 code points.
void appendString(Bytes& out, std::string_view utf8);
// Reads an OcaString at `offset` and advances `offset` past it. Throws
// ProtocolError on truncation or invalid UTF-8; `offset` is unchanged then.
std::string readString(std::span<const std::uint8_t> params, std::size_t& offset);

}  // namespace aes70
