#include "DeviceListJSON.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/foundation/DateText.h"

namespace tarn {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Whether a byte goes out as it is: ASCII that JSON does not escape.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
constexpr bool isPlain(unsigned char c) { return plainBytes[c]; }

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (c >= 0x20) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  out.append(escape, sizeof escape);
}

// The length of the well-formed sequence that starts with `lead` (0 when no sequence starts
// with it), and the range its second byte must lie in.
struct SequenceStart {
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
};
constexpr SequenceStart sequenceStart(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {0};  // ASCII, a continuation byte, an overlong lead (C0, C1) or F5...FF
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip formatting, so the text matches its dump().
  std::array<char, 64> buffer;
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void appendDevice(std::string& out, const DiscoveredService& record) {
  out += "{\"discoveredAt\":";
  appendNumber(out, secondsSince1970(record.discoveredAt));
  out += ",\"id\":";
  appendJSONString(out, record.id);
  out += ",\"name\":";
  appendJSONString(out, record.name);
  out += ",\"txtRecord\":{";
  bool first = true;
  for (const auto& [key, value] : record.txtRecord) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    appendJSONString(out, value);
  }
  out += "},\"type\":";
  appendJSONString(out, record.type);
  out += '}';
}

void appendDevices(std::string& out, const DeviceTable& table) {
  out += '[';
  bool first = true;
  for (const auto& [id, record] : table) {
    if (!first) out += ',';
    first = false;
    appendDevice(out, record);
  }
  out += ']';
}

// About a device's text with a short TXT record; a longer list grows the body as it goes.
constexpr std::size_t typicalDeviceLength = 256;

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // A run of bytes that go out as they are, in one piece.
    std::size_t run = i;
    while (run < size && isPlain(bytes[run])) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == size) break;
    }
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      appendEscapedASCII(out, c);
      ++i;
      continue;
    }
    const SequenceStart start = sequenceStart(c);
    if (start.length == 0) {
      // No sequence starts with this byte: it alone is replaced.
      out += replacementCharacter;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < start.length && i + taken < size) {
      const unsigned char b = bytes[i + taken];
      const bool fits = taken == 1 ? b >= start.low && b <= start.high : b >= 0x80 && b <= 0xBF;
      if (!fits) break;
      ++taken;
    }
    if (taken == start.length) {
      out.append(text.data() + i, taken);
    } else {
      // The longest start of a sequence is replaced as one; the byte that broke it starts
      // afresh.
      out += replacementCharacter;
    }
    i += taken;
  }
  out += '"';
}

std::string devicesJSON(const DeviceTable& tcp, const DeviceTable& udp) {
  std::string out;
  out.reserve(64 + typicalDeviceLength * (tcp.size() + udp.size()));
  out += "{\"tcp\":";
  appendDevices(out, tcp);
  out += ",\"totalTCP\":";
  out += std::to_string(tcp.size());
  out += ",\"totalUDP\":";
  out += std::to_string(udp.size());
  out += ",\"udp\":";
  appendDevices(out, udp);
  out += '}';
  return out;
}

}  // namespace tarn
