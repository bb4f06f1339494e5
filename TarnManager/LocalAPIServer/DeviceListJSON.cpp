#include "DeviceListJSON.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/DateText.h"

namespace tarn {

namespace {

// At most this many bytes stand for one byte of a string: "\u001f" for a control byte.
constexpr std::size_t widestEscape = 6;
// A number as nlohmann writes it takes at most this many bytes.
constexpr std::size_t widestNumber = 32;

// Text written through a raw pointer: room for a whole piece is made in a scratch buffer of
// the thread's, its bytes go in there without a check each, and the piece is then appended
// to the text in one go. The text itself is reserved, not filled, before it is written.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity) { text_.reserve(capacity); }

  // Where the next piece of up to `length` bytes goes; hand its end to append().
  char* room(std::size_t length) {
    thread_local std::vector<char> scratch(4096);
    if (scratch.size() < length) scratch.resize(std::max(length, 2 * scratch.size()));
    scratch_ = scratch.data();
    return scratch_;
  }
  void append(const char* end) { text_.append(scratch_, static_cast<std::size_t>(end - scratch_)); }

  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  char* scratch_ = nullptr;
};

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Whether a byte goes out as it is: ASCII that JSON does not escape.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether all eight bytes from `p` are plain, tested at once: none has its high bit set,
// none is below 0x20, none is a quote or a backslash.
inline bool eightPlain(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below20 = (x - ones * 0x20) & ~x & highs;
  return ((x & highs) | below20 | hasZeroByte(x ^ (ones * '"')) | hasZeroByte(x ^ (ones * '\\'))) == 0;
}

char* putEscapedASCII(char* out, unsigned char c) {
  switch (c) {
    case '"': return put(out, "\\\"");
    case '\\': return put(out, "\\\\");
    case '\b': return put(out, "\\b");
    case '\t': return put(out, "\\t");
    case '\n': return put(out, "\\n");
    case '\f': return put(out, "\\f");
    case '\r': return put(out, "\\r");
    default: break;
  }
  if (c >= 0x20) {
    *out++ = static_cast<char>(c);
    return out;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  return put(out, {escape, sizeof escape});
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

constexpr std::size_t widestString(std::string_view text) {
  return 2 + widestEscape * text.size();
}

// `text` as a JSON string; `out` has room for widestString(text) bytes.
char* putString(char* out, std::string_view text) {
  static constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
  *out++ = '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // A run of bytes that go out as they are, in one piece.
    std::size_t run = i;
    while (run + 8 <= size && eightPlain(bytes + run)) run += 8;
    while (run < size && plainBytes[bytes[run]]) ++run;
    if (run > i) {
      out = put(out, text.substr(i, run - i));
      i = run;
      if (i == size) break;
    }
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out = putEscapedASCII(out, c);
      ++i;
      continue;
    }
    const SequenceStart start = sequenceStart(c);
    if (start.length == 0) {
      // No sequence starts with this byte: it alone is replaced.
      out = put(out, replacementCharacter);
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
      out = put(out, text.substr(i, taken));
    } else {
      // The longest start of a sequence is replaced as one; the byte that broke it starts
      // afresh.
      out = put(out, replacementCharacter);
    }
    i += taken;
  }
  *out++ = '"';
  return out;
}

// `out` has room for widestNumber bytes.
char* putNumber(char* out, double value) {
  if (!std::isfinite(value)) return put(out, "null");
  // nlohmann's own shortest round-trip formatting, so the text matches its dump().
  return nlohmann::detail::to_chars(out, out + widestNumber, value);
}

constexpr std::string_view deviceStart = "{\"discoveredAt\":";
constexpr std::string_view idKey = ",\"id\":";
constexpr std::string_view nameKey = ",\"name\":";
constexpr std::string_view txtKey = ",\"txtRecord\":{";
constexpr std::string_view typeKey = "},\"type\":";

void putDevice(TextBuffer& buffer, const DiscoveredService& record, bool first) {
  std::size_t widest = 1 + deviceStart.size() + widestNumber + idKey.size() + widestString(record.id) + nameKey.size() +
                       widestString(record.name) + txtKey.size() + typeKey.size() + widestString(record.type) + 1;
  for (const auto& [key, value] : record.txtRecord) widest += 2 + widestString(key) + widestString(value);
  char* out = buffer.room(widest);
  if (!first) *out++ = ',';
  out = put(out, deviceStart);
  out = putNumber(out, secondsSince1970(record.discoveredAt));
  out = put(out, idKey);
  out = putString(out, record.id);
  out = put(out, nameKey);
  out = putString(out, record.name);
  out = put(out, txtKey);
  bool firstEntry = true;
  for (const auto& [key, value] : record.txtRecord) {
    if (!firstEntry) *out++ = ',';
    firstEntry = false;
    out = putString(out, key);
    *out++ = ':';
    out = putString(out, value);
  }
  out = put(out, typeKey);
  out = putString(out, record.type);
  *out++ = '}';
  buffer.append(out);
}

void putText(TextBuffer& buffer, std::string_view text) {
  buffer.append(put(buffer.room(text.size()), text));
}

void putDevices(TextBuffer& buffer, const DeviceTable& table) {
  putText(buffer, "[");
  bool first = true;
  for (const auto& [id, record] : table) {
    putDevice(buffer, record, first);
    first = false;
  }
  putText(buffer, "]");
}

// About a device's text with a short TXT record; a longer list grows the body as it goes.
constexpr std::size_t typicalDeviceLength = 256;

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  const std::size_t used = out.size();
  out.resize(used + widestString(text));
  char* end = putString(out.data() + used, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string devicesJSON(const DeviceTable& tcp, const DeviceTable& udp) {
  TextBuffer buffer(64 + typicalDeviceLength * (tcp.size() + udp.size()));
  putText(buffer, "{\"tcp\":");
  putDevices(buffer, tcp);
  putText(buffer,
          ",\"totalTCP\":" + std::to_string(tcp.size()) + ",\"totalUDP\":" + std::to_string(udp.size()) + ",\"udp\":");
  putDevices(buffer, udp);
  putText(buffer, "}");
  return std::move(buffer).take();
}

}  // namespace tarn
