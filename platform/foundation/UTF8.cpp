#include "UTF8.h"

#include <cstdint>

namespace tarn {
namespace {

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::optional<std::size_t> utf8CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t len = sequenceLength(text, pos);
    if (len == 0) return std::nullopt;
    pos += len;
  }
  return count;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = sequenceLength(text, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string escapedForLog(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto escapeByte = [](std::string& out, std::uint8_t b) {
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[pos]);
    const std::size_t len = sequenceLength(text, pos);
    if (len == 0 || (len == 1 && (b0 < 0x20 || b0 == 0x7F))) {
      escapeByte(out, b0);
      ++pos;
      continue;
    }
    if (b0 == '\\') {
      out += "\\\\";
      ++pos;
      continue;
    }
    // U+0080...U+009F is C2 80...C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    const auto b1 = len > 1 ? static_cast<std::uint8_t>(text[pos + 1]) : 0;
    const auto b2 = len > 2 ? static_cast<std::uint8_t>(text[pos + 2]) : 0;
    if (len == 2 && b0 == 0xC2 && b1 <= 0x9F) {
      out += "\\u00";
      out += hex[b1 >> 4];
      out += hex[b1 & 0xF];
    } else if (len == 3 && b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) {
      out += b2 == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::optional<std::size_t> utf8PrefixLength(std::string_view text, std::size_t codePoints) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < codePoints; ++n) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t len = sequenceLength(text, pos);
    if (len == 0) return std::nullopt;
    pos += len;
  }
  return pos;
}

}  // namespace tarn
