/*
 * Encodes and decodes OCP.1 PDUs: a header of sync byte, protocol version, size, type and message
 * count, followed by commands, responses, notifications or a keep-alive. Decoding splits into
 * decodeHeader for the fixed header and decodePduBody for the body whose length it gives, and
 * decodePdu runs both over one buffer. All reads go through the bounds-checked Reader, and every
 * malformed field ends in a ProtocolError that names what was wrong. Encoders write the header
 * with a zero size, append the messages, then patch the size in finishPdu.
 */
#include "platform/aes70/Ocp1Codec.h"

#include <array>
#include <limits>
#include <string>

#include "platform/foundation/UTF8.h"

namespace aes70 {
namespace {

// decodeHeader rejects type bytes above KeepAlive's value.
constexpr std::uint8_t kHighestPduType = static_cast<std::uint8_t>(PduType::KeepAlive);
// Smallest notification we can step over: its own size field.
constexpr std::uint32_t kNotificationMinSize = 4;

[[noreturn]] void fail(const std::string& what) {
  throw ProtocolError(what);
}

// Bounds-checked big-endian reader over untrusted bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(take(1, what)); }
  std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(take(2, what)); }
  std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(take(4, what)); }

  // Returns a view into the caller's buffer, valid only as long as that buffer is.
  std::span<const std::uint8_t> bytes(std::size_t n, const char* what) {
    need(n, what);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  void need(std::size_t n, const char* what) const {
    if (remaining() < n) fail(std::string("truncated ") + what);
  }
  // Reads n bytes most significant first: bytes 01 02 give 0x0102, 258. need throws before pos_
  // moves, so a failed read consumes nothing.
  std::uint64_t take(std::size_t n, const char* what) {
    need(n, what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes a header with a placeholder size; finishPdu() fills it in once the body is known.
Bytes startPdu(PduType type, std::size_t messageCount, std::size_t bodyReserve) {
  // The count field is 16 bits wide; checked before the cast below would truncate it.
  if (messageCount > std::numeric_limits<std::uint16_t>::max()) fail("too many messages for one PDU");
  Bytes out;
  out.reserve(kPduHeaderSize + bodyReserve);
  out.push_back(kSyncByte);
  put16(out, kProtocolVersion);
  put32(out, 0);
  out.push_back(static_cast<std::uint8_t>(type));
  put16(out, static_cast<std::uint16_t>(messageCount));
  return out;
}

Bytes finishPdu(Bytes pdu) {
  // The size field excludes the sync byte. The header written by startPdu is 10 bytes, so a
  // seconds keep-alive is 12 bytes in all with a size of 11.
  const std::size_t pduSize = pdu.size() - 1;
  if (pduSize > kMaxPduSize) fail("PDU larger than " + std::to_string(kMaxPduSize) + " bytes");
  // Writes the size big-endian into bytes 3 to 6, just after the sync byte and the 2-byte version.
  for (int i = 0; i < 4; ++i) pdu[3 + i] = static_cast<std::uint8_t>(pduSize >> (24 - 8 * i));
  return pdu;
}

// Size field of the next message, checked against what is left of the body so a lying
// size can neither over-read nor stop us making progress.
std::uint32_t messageSizeField(Reader& in, std::uint32_t minSize, const char* kind) {
  // Taken before the size is read because the size counts its own 4 bytes. The minimum check also
  // keeps the readers' size-minus-header subtractions from wrapping.
  const std::size_t available = in.remaining();
  const std::uint32_t size = in.u32(kind);
  if (size < minSize) {
    fail(std::string(kind) + " size " + std::to_string(size) + " below minimum " + std::to_string(minSize));
  }
  if (size > available) {
    fail(std::string(kind) + " size " + std::to_string(size) + " exceeds the " + std::to_string(available) +
         " bytes left in the PDU");
  }
  return size;
}

Command readCommand(Reader& in) {
  const std::uint32_t size = messageSizeField(in, kCommandHeaderSize, "command");
  Command c;
  c.handle = in.u32("command handle");
  c.targetONo = in.u32("command target");
  c.methodLevel = in.u16("command method level");
  c.methodIndex = in.u16("command method index");
  c.parameterCount = in.u8("command parameter count");
  // The header fields read above come to 17 bytes with the size field, and whatever the size
  // claims beyond kCommandHeaderSize is the parameter block.
  const auto params = in.bytes(size - kCommandHeaderSize, "command parameters");
  c.parameters.assign(params.begin(), params.end());
  return c;
}

Response readResponse(Reader& in) {
  const std::uint32_t size = messageSizeField(in, kResponseHeaderSize, "response");
  Response r;
  r.handle = in.u32("response handle");
  r.status = in.u8("response status");
  r.parameterCount = in.u8("response parameter count");
  // Here the header fields are 10 bytes with the size field, and the rest of the claimed size is
  // parameters.
  const auto params = in.bytes(size - kResponseHeaderSize, "response parameters");
  r.parameters.assign(params.begin(), params.end());
  return r;
}

Notification readNotification(Reader& in) {
  const std::uint32_t size = messageSizeField(in, kNotificationMinSize, "notification");
  // The size minus its own 4 bytes. The size is then written back in front, so raw holds the whole
  // message, size field first, exactly size bytes long.
  const auto rest = in.bytes(size - 4, "notification");
  Notification n;
  n.raw.reserve(size);
  put32(n.raw, size);
  n.raw.insert(n.raw.end(), rest.begin(), rest.end());
  return n;
}

// The product is taken in 64 bits so it cannot wrap. For example, 65535 commands claimed against a
// 20-byte body fail at once instead of reserving 65535 entries. Each readOne advances the same
// Reader, and decodePduBody later rejects any leftover bytes.
template <typename T, typename ReadOne>
std::vector<T> readMessages(Reader& in, std::uint16_t count, std::uint32_t minSize, const char* kind, ReadOne readOne) {
  // Checked before reserving so the count cannot make us allocate for bytes that aren't there.
  if (std::uint64_t(count) * minSize > in.remaining()) {
    fail(std::to_string(count) + " " + kind + "s cannot fit in a body of " + std::to_string(in.remaining()) + " bytes");
  }
  std::vector<T> out;
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) out.push_back(readOne(in));
  return out;
}

}  // namespace

std::string_view statusName(std::uint8_t status) {
  static constexpr std::array<std::string_view, 15> names = {
      "OK",
      "ProtocolVersionError",
      "DeviceError",
      "Locked",
      "BadFormat",
      "BadONo",
      "ParameterError",
      "ParameterOutOfRange",
      "NotImplemented",
      "InvalidRequest",
      "ProcessingFailed",
      "BadMethod",
      "PartiallySucceeded",
      "Timeout",
      "BufferOverflow",
  };
  // Status bytes index the table directly: 13 gives "Timeout", and 15 or above gives "Unknown".
  return status < names.size() ? names[status] : std::string_view("Unknown");
}

PduHeader decodeHeader(std::span<const std::uint8_t> header) {
  if (header.size() != kPduHeaderSize) {
    fail("PDU header must be " + std::to_string(kPduHeaderSize) + " bytes, got " + std::to_string(header.size()));
  }
  Reader in(header);
  const std::uint8_t sync = in.u8("sync byte");
  if (sync != kSyncByte) {
    // Prints the byte as two hex digits, high nibble first: 0x3c gives "3c".
    static constexpr char digits[] = "0123456789abcdef";
    fail(std::string("bad sync byte 0x") + digits[sync >> 4] + digits[sync & 15]);
  }
  PduHeader h;
  h.protocolVersion = in.u16("protocol version");
  h.pduSize = in.u32("PDU size");
  // The size covers everything after the sync byte, so it cannot be smaller than the rest of the
  // header.
  if (h.pduSize < kPduHeaderSize - 1) fail("PDU size " + std::to_string(h.pduSize) + " smaller than its header");
  if (h.pduSize > kMaxPduSize) fail("PDU size " + std::to_string(h.pduSize) + " above limit");
  const std::uint8_t type = in.u8("PDU type");
  // Values at or below KeepAlive's value are cast to PduType as they are.
  if (type > kHighestPduType) fail("unknown PDU type " + std::to_string(type));
  h.type = static_cast<PduType>(type);
  h.messageCount = in.u16("message count");
  return h;
}

Pdu decodePduBody(const PduHeader& header, std::span<const std::uint8_t> body) {
  // A mismatch fails before any message is parsed.
  if (body.size() != header.bodyLength()) {
    fail("PDU body is " + std::to_string(body.size()) + " bytes, header says " + std::to_string(header.bodyLength()));
  }
  Reader in(body);
  Pdu pdu;
  pdu.type = header.type;
  switch (header.type) {
    case PduType::Command:
    case PduType::CommandResponseRequired:
      pdu.commands = readMessages<Command>(in, header.messageCount, kCommandHeaderSize, "command", readCommand);
      break;
    case PduType::Response:
      pdu.responses = readMessages<Response>(in, header.messageCount, kResponseHeaderSize, "response", readResponse);
      break;
    case PduType::Notification:
      pdu.notifications =
          readMessages<Notification>(in, header.messageCount, kNotificationMinSize, "notification", readNotification);
      break;
    case PduType::KeepAlive:
      // A keep-alive holds exactly one value, and its body length picks the unit: 2 bytes is a
      // count of seconds, 4 bytes a count of milliseconds, and any other length fails.
      if (header.messageCount != 1) fail("keep-alive with message count " + std::to_string(header.messageCount));
      if (body.size() == 2) {
        pdu.keepAlive = KeepAlive{std::chrono::seconds(in.u16("keep-alive"))};
      } else if (body.size() == 4) {
        pdu.keepAlive = KeepAlive{std::chrono::milliseconds(in.u32("keep-alive"))};
      } else {
        fail("keep-alive body of " + std::to_string(body.size()) + " bytes");
      }
      break;
  }
  // Messages must fill the body exactly, so a message count too low for the bytes sent fails here.
  if (in.remaining() != 0) fail("trailing bytes after the last message: " + std::to_string(in.remaining()));
  return pdu;
}

Pdu decodePdu(std::span<const std::uint8_t> whole) {
  // Checked first so that first() can hand decodeHeader a full header slice.
  if (whole.size() < kPduHeaderSize) fail("truncated PDU header");
  const PduHeader header = decodeHeader(whole.first(kPduHeaderSize));
  // The buffer must hold exactly one PDU, with nothing before or after it.
  if (whole.size() != header.totalLength()) {
    fail("PDU is " + std::to_string(whole.size()) + " bytes, header says " + std::to_string(header.totalLength()));
  }
  return decodePduBody(header, whole.subspan(kPduHeaderSize));
}

Bytes encodeCommands(std::span<const Command> commands, bool responseRequired) {
  std::size_t bodySize = 0;
  // The body size is summed first so one check bounds the whole PDU before anything is allocated.
  // finishPdu checks again with the header included.
  for (const auto& c : commands) bodySize += kCommandHeaderSize + c.parameters.size();
  // Checked before allocating; also keeps every message size within 32 bits.
  if (bodySize > kMaxPduSize) fail("commands too large for one PDU");
  Bytes out =
      startPdu(responseRequired ? PduType::CommandResponseRequired : PduType::Command, commands.size(), bodySize);
  for (const auto& c : commands) {
    // Each size field counts the message's own 17 header bytes plus its parameters.
    put32(out, static_cast<std::uint32_t>(kCommandHeaderSize + c.parameters.size()));
    put32(out, c.handle);
    put32(out, c.targetONo);
    put16(out, c.methodLevel);
    put16(out, c.methodIndex);
    out.push_back(c.parameterCount);
    out.insert(out.end(), c.parameters.begin(), c.parameters.end());
  }
  return finishPdu(std::move(out));
}

Bytes encodeResponses(std::span<const Response> responses) {
  std::size_t bodySize = 0;
  for (const auto& r : responses) bodySize += kResponseHeaderSize + r.parameters.size();
  if (bodySize > kMaxPduSize) fail("responses too large for one PDU");
  Bytes out = startPdu(PduType::Response, responses.size(), bodySize);
  for (const auto& r : responses) {
    // Each size field counts the message's own 10 header bytes plus its parameters.
    put32(out, static_cast<std::uint32_t>(kResponseHeaderSize + r.parameters.size()));
    put32(out, r.handle);
    out.push_back(r.status);
    out.push_back(r.parameterCount);
    out.insert(out.end(), r.parameters.begin(), r.parameters.end());
  }
  return finishPdu(std::move(out));
}

Bytes encodeKeepAliveSeconds(std::uint16_t seconds) {
  // A count of 1 with a 2-byte body, which decodePduBody reads as seconds.
  Bytes out = startPdu(PduType::KeepAlive, 1, 2);
  put16(out, seconds);
  return finishPdu(std::move(out));
}

Bytes encodeKeepAliveMilliseconds(std::uint32_t ms) {
  // A 4-byte body, which decodePduBody reads as milliseconds.
  Bytes out = startPdu(PduType::KeepAlive, 1, 4);
  put32(out, ms);
  return finishPdu(std::move(out));
}

void appendString(Bytes& out, std::string_view utf8) {
  // The length prefix counts code points, not bytes, so "é" (2 bytes) is written with a count of
  // 1. Both checks run before anything is appended, so on failure out is left unchanged.
  const auto count = tarn::utf8CodePointCount(utf8);
  if (!count) fail("string is not valid UTF-8");
  if (*count > std::numeric_limits<std::uint16_t>::max()) fail("string longer than 65535 code points");
  put16(out, static_cast<std::uint16_t>(*count));
  out.insert(out.end(), utf8.begin(), utf8.end());
}

std::string readString(std::span<const std::uint8_t> params, std::size_t& offset) {
  // An offset equal to the size passes here and then fails as a truncated string length.
  if (offset > params.size()) fail("string offset past the parameters");
  Reader in(params.subspan(offset));
  const std::uint16_t count = in.u16("string length");
  // In range because the u16 read just confirmed two bytes past offset.
  const auto rest = params.subspan(offset + 2);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // The length counts code points, so the byte length is only known by walking them.
  const auto bytes = tarn::utf8PrefixLength(text, count);
  if (!bytes) {
    fail("string of " + std::to_string(count) + " code points is truncated or not valid UTF-8");
  }
  // Advances past the prefix and the text so strings can be read one after another: bytes 00 02
  // 'h' 'i' at offset 0 give "hi" and leave offset at 4.
  offset += 2 + *bytes;
  return std::string(text.substr(0, *bytes));
}

}  // namespace aes70
