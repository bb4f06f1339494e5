// Fuzz target for the OCP.1 decoder: any bytes must decode or raise ProtocolError,
// the streaming and one-shot paths must agree, and whatever decodes must encode back
// to the same bytes (so the decoder cannot silently drop or invent anything).

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "platform/aes70/Ocp1Codec.h"

namespace {

using namespace aes70;

void require(bool ok) {
  if (!ok) std::abort();
}

bool samePdu(const Pdu& a, const Pdu& b) {
  return a.type == b.type && a.commands == b.commands && a.responses == b.responses &&
         a.notifications == b.notifications && a.keepAlive == b.keepAlive;
}

void checkReencodes(std::span<const std::uint8_t> input, const Pdu& pdu) {
  Bytes expected(input.begin(), input.end());
  expected[1] = 0;  // we always send protocol version 1, whatever we accepted
  expected[2] = 1;
  switch (pdu.type) {
    case PduType::Command:
    case PduType::CommandResponseRequired:
      require(encodeCommands(pdu.commands, pdu.type == PduType::CommandResponseRequired) == expected);
      break;
    case PduType::Response: require(encodeResponses(pdu.responses) == expected); break;
    case PduType::KeepAlive: {
      require(pdu.keepAlive.has_value());
      const auto ms = pdu.keepAlive->interval.count();
      require(input.size() == 12 ? encodeKeepAliveSeconds(std::uint16_t(ms / 1000)) == expected
                                 : encodeKeepAliveMilliseconds(std::uint32_t(ms)) == expected);
      break;
    }
    case PduType::Notification: {
      Bytes body;
      for (const auto& n : pdu.notifications) body.insert(body.end(), n.raw.begin(), n.raw.end());
      require(std::equal(body.begin(), body.end(), input.begin() + kPduHeaderSize, input.end()));
      break;
    }
  }
}

// Reads strings back to back from the raw input; each must re-encode to the bytes it came from.
void checkStrings(std::span<const std::uint8_t> input) {
  std::size_t offset = 0;
  try {
    while (offset < input.size()) {
      const std::size_t start = offset;
      const std::string text = readString(input, offset);
      require(offset > start && offset <= input.size());
      Bytes again;
      appendString(again, text);
      require(std::equal(again.begin(), again.end(), input.begin() + std::ptrdiff_t(start),
                         input.begin() + std::ptrdiff_t(offset)));
    }
  } catch (const ProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::optional<Pdu> whole;
  try {
    whole = decodePdu(input);
  } catch (const ProtocolError&) {
  }

  // The connection's path: the header first, then exactly the body it announces.
  std::optional<Pdu> streamed;
  try {
    if (size >= kPduHeaderSize) {
      const PduHeader header = decodeHeader(input.first(kPduHeaderSize));
      require(header.totalLength() >= kPduHeaderSize && header.pduSize <= kMaxPduSize);
      if (size == header.totalLength()) streamed = decodePduBody(header, input.subspan(kPduHeaderSize));
    }
  } catch (const ProtocolError&) {
  }

  require(whole.has_value() == streamed.has_value());
  if (whole) {
    require(samePdu(*whole, *streamed));
    checkReencodes(input, *whole);
  }
  checkStrings(input);
  return 0;
}
