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

namespace {

// The code point of the well-formed sequence of `len` bytes at `pos`.
char32_t decodeSequence(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos + i]) & 0x3F);
  return cp;
}

// Code points above ASCII that a log line shows as \uNNNN: C1 controls, the line and
// paragraph separators (a viewer may break the line there), and the bidirectional
// formatting controls (a viewer would reorder the rest of the line, so a name could show
// as something else).
bool isEscapedInLog(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escapedForLog(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[pos]);
    const std::size_t len = sequenceLength(text, pos);
    if (len == 0 || (len == 1 && (b0 < 0x20 || b0 == 0x7F))) {
      out += "\\x";
      out += hex[b0 >> 4];
      out += hex[b0 & 0xF];
      ++pos;
      continue;
    }
    if (b0 == '\\') {
      out += "\\\\";
      ++pos;
      continue;
    }
    if (const char32_t cp = decodeSequence(text, pos, len); isEscapedInLog(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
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
