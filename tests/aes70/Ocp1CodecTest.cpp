/*
 * Checks the OCP.1 codec against fixed byte sequences and round trips: each reference PDU must
 * encode to the same bytes and decode back to an equal struct. Malformed PDUs must throw
 * ProtocolError both from decodePdu and from the two-step path that decodes the header and then
 * the body it announces, the way a connection reads from a socket. The string tests cover the
 * code-point count, UTF-8 validation, and the rule that a failed readString leaves the offset
 * where it was. Encoder size limits and status names complete the checks.
 */
#include "platform/aes70/Ocp1Codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace aes70 {
namespace {

using namespace std::chrono_literals;

// Turns readable hex text into bytes, ignoring whitespace so fields can be spaced apart. Two
// digits make one byte, high nibble first, so "3b" gives 3 << 4 | 11 = 0x3b.
Bytes hex(std::string_view text) {
  Bytes out;
  int pending = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    // pending holds the first digit of a pair, or -1 between pairs.
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  // An odd digit count fails the current test, and the lone final digit is dropped.
  EXPECT_EQ(pending, -1) << "odd number of hex digits in " << text;
  return out;
}

// Joins byte buffers in order, so hand-written headers and bodies can be assembled into one PDU.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reference bytes produced by an independent implementation.
const Bytes kGetDeviceNameCommand = hex("3b 0001 0000001a 01 0001 00000011 0000002a 00000001 0003 0004 00");
const Bytes kDeviceNameResponse = hex("3b 0001 00000018 03 0001 0000000f 0000002a 00 01 0003 446576");
const Bytes kKeepAlive5s = hex("3b 0001 0000000b 04 0001 0005");
const Bytes kStringAeEuro = hex("0002 c3a4 e282ac");

TEST(Ocp1ReferenceVectors, GetDeviceNameCommand) {
  const Command command{0x2a, kDeviceManagerONo, kGetDeviceNameLevel, kGetDeviceNameIndex, 0, {}};
  // {&command, 1} is a one-element span, so the encoder sees a single command without a vector
  // being built.
  EXPECT_EQ(encodeCommands({&command, 1}, true), kGetDeviceNameCommand);

  // Decoding must give back an equal command and leave responses and keepAlive empty.
  const Pdu pdu = decodePdu(kGetDeviceNameCommand);
  EXPECT_EQ(pdu.type, PduType::CommandResponseRequired);
  ASSERT_EQ(pdu.commands.size(), 1u);
  EXPECT_EQ(pdu.commands[0], command);
  EXPECT_TRUE(pdu.responses.empty());
  EXPECT_FALSE(pdu.keepAlive);
}

TEST(Ocp1ReferenceVectors, DeviceNameResponse) {
  Response response{0x2a, static_cast<std::uint8_t>(Status::OK), 1, {}};
  appendString(response.parameters, "Dev");
  EXPECT_EQ(encodeResponses({&response, 1}), kDeviceNameResponse);

  const Pdu pdu = decodePdu(kDeviceNameResponse);
  EXPECT_EQ(pdu.type, PduType::Response);
  ASSERT_EQ(pdu.responses.size(), 1u);
  EXPECT_EQ(pdu.responses[0], response);
  std::size_t offset = 0;
  EXPECT_EQ(readString(pdu.responses[0].parameters, offset), "Dev");
  // The offset reaching the end shows that the string used up every parameter byte.
  EXPECT_EQ(offset, pdu.responses[0].parameters.size());
}

TEST(Ocp1ReferenceVectors, KeepAliveSeconds) {
  EXPECT_EQ(encodeKeepAliveSeconds(5), kKeepAlive5s);
  const Pdu pdu = decodePdu(kKeepAlive5s);
  EXPECT_EQ(pdu.type, PduType::KeepAlive);
  ASSERT_TRUE(pdu.keepAlive);
  // The seconds form decodes to a duration, compared here against 5 s.
  EXPECT_EQ(pdu.keepAlive->interval, 5s);
}

TEST(Ocp1ReferenceVectors, NonAsciiString) {
  Bytes out;
  // "ä€" is two code points in five UTF-8 bytes. The string's count holds code points, and the
  // offset check confirms that the read used all the bytes.
  appendString(out, "ä€");
  EXPECT_EQ(out, kStringAeEuro);
  std::size_t offset = 0;
  EXPECT_EQ(readString(kStringAeEuro, offset), "ä€");
  EXPECT_EQ(offset, kStringAeEuro.size());
}

TEST(Ocp1Codec, KeepAliveMillisecondsUsesFourByteBody) {
  const Bytes bytes = encodeKeepAliveMilliseconds(1500);
  EXPECT_EQ(bytes, hex("3b 0001 0000000d 04 0001 000005dc"));
  const Pdu pdu = decodePdu(bytes);
  ASSERT_TRUE(pdu.keepAlive);
  EXPECT_EQ(pdu.keepAlive->interval, 1500ms);
}

TEST(Ocp1Codec, AcceptsAnyProtocolVersion) {
  Bytes bytes = kKeepAlive5s;
  bytes[1] = 0x12;
  bytes[2] = 0x34;
  // The version is returned as read, big-endian: bytes 0x12 and 0x34 give 0x1234, and decoding
  // does not reject it.
  EXPECT_EQ(decodeHeader(std::span(bytes).first(kPduHeaderSize)).protocolVersion, 0x1234);
  EXPECT_NO_THROW(decodePdu(bytes));
}

TEST(Ocp1Codec, SeveralCommandsRoundTripInOnePdu) {
  Bytes name;
  appendString(name, "Bühne ✓");
  // Boundary values: a handle close to 2^32, level and index at 0xffff, and parameter blocks of
  // different sizes, one of them a multi-byte UTF-8 string.
  const std::vector<Command> commands = {
      {1, kDeviceManagerONo, kGetDeviceNameLevel, kGetDeviceNameIndex, 0, {}},
      {0xfffffffe, 0x10000, 4, 2, 1, name},
      {7, 0, 0xffff, 0xffff, 3, hex("01 0203 04050607")},
  };
  for (const bool responseRequired : {false, true}) {
    const Bytes bytes = encodeCommands(commands, responseRequired);
    const PduHeader header = decodeHeader(std::span(bytes).first(kPduHeaderSize));
    // totalLength counts header plus body, so it must equal the encoded size.
    EXPECT_EQ(header.totalLength(), bytes.size());
    EXPECT_EQ(header.messageCount, commands.size());
    // The connection reads header and body separately; both paths must agree.
    const Pdu pdu = decodePduBody(header, std::span(bytes).subspan(kPduHeaderSize));
    EXPECT_EQ(pdu.type, responseRequired ? PduType::CommandResponseRequired : PduType::Command);
    EXPECT_EQ(pdu.commands, commands);
    EXPECT_EQ(decodePdu(bytes).commands, commands);
  }
}

TEST(Ocp1Codec, SeveralResponsesRoundTripInOnePdu) {
  const std::vector<Response> responses = {
      {1, static_cast<std::uint8_t>(Status::NotImplemented), 0, {}},
      {2, static_cast<std::uint8_t>(Status::OK), 2, hex("0000 0001 41")},
  };
  EXPECT_EQ(decodePdu(encodeResponses(responses)).responses, responses);
}

TEST(Ocp1Codec, NotificationsAreSkippedWhole) {
  // raw keeps each notification's bytes as they stood in the PDU, its size field included, so two
  // notifications in one body come back separately.
  const Bytes first = hex("00000008 deadbeef");
  const Bytes second = hex("00000004");
  const Bytes pdu = concat({hex("3b 0001 00000015 02 0002"), first, second});
  const Pdu decoded = decodePdu(pdu);
  ASSERT_EQ(decoded.notifications.size(), 2u);
  EXPECT_EQ(decoded.notifications[0].raw, first);
  EXPECT_EQ(decoded.notifications[1].raw, second);
}

struct MalformedCase {
  const char* label;
  Bytes bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.label;
}

class Ocp1MalformedPdu : public testing::TestWithParam<MalformedCase> {};

// Every row must fail in decodePdu. Rows whose header is valid and whose length matches the
// announced total also go to decodePduBody, which must reject them by itself.
TEST_P(Ocp1MalformedPdu, IsRejected) {
  const Bytes& bytes = GetParam().bytes;
  EXPECT_THROW(decodePdu(bytes), ProtocolError);
  // The connection decodes the header first, then the body it announces; when the
  // header passes and the body is all there, the body must be rejected instead.
  if (bytes.size() < kPduHeaderSize) return;
  PduHeader header;
  try {
    header = decodeHeader(std::span(bytes).first(kPduHeaderSize));
  } catch (const ProtocolError&) {
    return;
  }
  // decodePduBody takes exactly the announced body, so rows with too few or too many bytes are
  // covered only by decodePdu.
  if (bytes.size() != header.totalLength()) return;
  EXPECT_THROW(decodePduBody(header, std::span(bytes).subspan(kPduHeaderSize)), ProtocolError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ocp1MalformedPdu,
    testing::Values(
        MalformedCase{"Empty", {}}, MalformedCase{"HeaderCutShort", hex("3b 0001 00000009 04 00")},
        MalformedCase{"BadSyncByte", hex("3c 0001 0000000b 04 0001 0005")},
        MalformedCase{"PduSizeBelowHeader", hex("3b 0001 00000008 04 0001")},
        MalformedCase{"PduSizeAboveLimit", hex("3b 0001 00100001 01 0001")},
        MalformedCase{"PduSizeMax", hex("3b 0001 ffffffff 01 0001")},
        MalformedCase{"UnknownPduType", hex("3b 0001 00000009 05 0000")},
        MalformedCase{"BodyShorterThanPduSize", hex("3b 0001 0000001a 01 0001 00000011 0000002a 00000001 0003 0004")},
        MalformedCase{"BytesBeyondPduSize", concat({kKeepAlive5s, hex("00")})},
        MalformedCase{"MessageCountTooHigh", hex("3b 0001 0000001a 01 0002 00000011 0000002a 00000001 0003 0004 00")},
        MalformedCase{"HugeMessageCountSmallBody",
                      hex("3b 0001 0000001a 01 ffff 00000011 0000002a 00000001 0003 0004 00")},
        MalformedCase{"ZeroMessagesButBody", hex("3b 0001 0000001a 01 0000 00000011 0000002a 00000001 0003 0004 00")},
        MalformedCase{"CommandSizeBelowMinimum",
                      hex("3b 0001 0000001a 01 0001 00000010 0000002a 00000001 0003 0004 00")},
        MalformedCase{"CommandSizeZero", hex("3b 0001 0000001a 01 0001 00000000 0000002a 00000001 0003 0004 00")},
        MalformedCase{"CommandSizeBeyondPdu", hex("3b 0001 0000001a 01 0001 00000012 0000002a 00000001 0003 0004 00")},
        MalformedCase{"CommandSizeHuge", hex("3b 0001 0000001a 00 0001 fffffff0 0000002a 00000001 0003 0004 00")},
        MalformedCase{"TrailingBytesAfterCommand",
                      hex("3b 0001 0000001b 01 0001 00000011 0000002a 00000001 0003 0004 00 ff")},
        MalformedCase{"ResponseSizeBelowMinimum", hex("3b 0001 00000013 03 0001 00000009 0000002a 00 00")},
        MalformedCase{"ResponseSizeBeyondPdu", hex("3b 0001 00000018 03 0001 00000010 0000002a 00 01 0003 446576")},
        MalformedCase{"TrailingBytesAfterResponse",
                      hex("3b 0001 00000018 03 0001 0000000e 0000002a 00 01 0003 446576")},
        MalformedCase{"KeepAliveThreeBytes", hex("3b 0001 0000000c 04 0001 000005")},
        MalformedCase{"KeepAliveEmpty", hex("3b 0001 00000009 04 0001")},
        MalformedCase{"KeepAliveTwoMessages", hex("3b 0001 0000000b 04 0002 0005")},
        MalformedCase{"NotificationSizeBelowOwnField", hex("3b 0001 0000000d 02 0001 00000003")},
        MalformedCase{"NotificationSizeBeyondPdu", hex("3b 0001 0000000d 02 0001 00000005")}),
    [](const auto& info) { return std::string(info.param.label); });

// The header decoder accepts exactly kPduHeaderSize bytes, and the body decoder exactly the
// announced body. One byte more or less on either side throws.
TEST(Ocp1Codec, HeaderAndBodyMustHaveTheirExactLength) {
  const auto all = std::span(kGetDeviceNameCommand);
  EXPECT_THROW(decodeHeader(all.first(kPduHeaderSize - 1)), ProtocolError);
  EXPECT_THROW(decodeHeader(all.first(kPduHeaderSize + 1)), ProtocolError);
  const PduHeader header = decodeHeader(all.first(kPduHeaderSize));
  EXPECT_THROW(decodePduBody(header, all.subspan(kPduHeaderSize + 1)), ProtocolError);
  EXPECT_THROW(decodePduBody(header, all.subspan(kPduHeaderSize - 1)), ProtocolError);
}

struct BadStringCase {
  const char* label;
  Bytes params;
};

void PrintTo(const BadStringCase& c, std::ostream* os) {
  *os << c.label;
}

class Ocp1BadString : public testing::TestWithParam<BadStringCase> {};

TEST_P(Ocp1BadString, IsRejectedWithoutMovingOffset) {
  // A valid string first, so the failing read starts at a non-zero offset.
  const Bytes params = concat({hex("0001 41"), GetParam().params});
  std::size_t offset = 0;
  ASSERT_EQ(readString(params, offset), "A");
  EXPECT_THROW(readString(params, offset), ProtocolError);
  // The first read consumed one code point plus its two count bytes, leaving offset at 3. The
  // failing read must leave it there, whichever row failed.
  EXPECT_EQ(offset, 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, Ocp1BadString,
                         testing::Values(BadStringCase{"NoLength", {}}, BadStringCase{"HalfLength", hex("00")},
                                         BadStringCase{"FewerCodePointsThanCount", hex("0004 414243")},
                                         BadStringCase{"MultiByteCutOff", hex("0001 e282")},
                                         BadStringCase{"LoneContinuationByte", hex("0001 80")},
                                         BadStringCase{"Overlong", hex("0001 c0af")},
                                         BadStringCase{"Surrogate", hex("0001 eda080")},
                                         BadStringCase{"AboveUnicodeRange", hex("0001 f4908080")},
                                         BadStringCase{"InvalidAfterValidPrefix", hex("0002 41ff")}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Ocp1Codec, ReadStringStopsAtItsCodePointCount) {
  // Bytes after the string belong to the next parameter, valid UTF-8 or not.
  const Bytes params = concat({kStringAeEuro, hex("0000 ff")});
  std::size_t offset = 0;
  EXPECT_EQ(readString(params, offset), "ä€");
  EXPECT_EQ(readString(params, offset), "");
  // After "ä€" comes an empty string with a zero count, which consumes only its two count bytes.
  // The trailing 0xff is left, one byte before the end.
  EXPECT_EQ(offset, params.size() - 1);
  std::size_t past = params.size() + 1;
  // An offset already past the end of the buffer must throw.
  EXPECT_THROW(readString(params, past), ProtocolError);
}

TEST(Ocp1Codec, AppendStringRejectsWhatCannotBeEncoded) {
  Bytes out;
  // Invalid UTF-8 and a string of 65536 code points, one more than the count can hold, both throw,
  // and neither leaves bytes in out.
  EXPECT_THROW(appendString(out, "\xc3\x28"), ProtocolError);
  EXPECT_THROW(appendString(out, std::string(65536, 'x')), ProtocolError);
  EXPECT_TRUE(out.empty());

  std::string longest;
  // 65535 / 5 = 13107 repeats of five code points give exactly 65535 code points, the largest
  // count, encoded as 0xff 0xff, even though the text is 131070 bytes long.
  for (int i = 0; i < 65535 / 5; ++i) longest += "ab€✓ä";
  appendString(out, longest);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[1], 0xff);
  std::size_t offset = 0;
  EXPECT_EQ(readString(out, offset), longest);
}

TEST(Ocp1Codec, EncodersRefuseWhatDoesNotFitOnePdu) {
  // 65536 commands, one more than the largest message count, must be refused.
  const std::vector<Command> tooMany(65536, Command{1, 1, 3, 4, 0, {}});
  EXPECT_THROW(encodeCommands(tooMany, true), ProtocolError);
  // A kMaxPduSize-byte parameter block alone reaches the limit, so once headers are added the PDU
  // would be too large.
  const Command tooLarge{1, 1, 3, 4, 1, Bytes(kMaxPduSize, 0)};
  EXPECT_THROW(encodeCommands({&tooLarge, 1}, true), ProtocolError);
  const Response tooLargeResponse{1, 0, 1, Bytes(kMaxPduSize, 0)};
  EXPECT_THROW(encodeResponses({&tooLargeResponse, 1}), ProtocolError);
}

TEST(Ocp1Codec, StatusNames) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "OK"}, {2, "DeviceError"}, {8, "NotImplemented"}, {14, "BufferOverflow"}, {15, "Unknown"}, {255, "Unknown"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(statusName(static_cast<std::uint8_t>(value)), name) << value;
}

}  // namespace
}  // namespace aes70
