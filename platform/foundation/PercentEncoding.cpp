/*
 * Percent-encodes text for a URL query one byte at a time, keeping allowed bytes and writing every
 * other byte as "%" plus two upper-case hex digits.
 */
#include "PercentEncoding.h"

namespace tarn {
namespace {

bool allowedInQuery(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percentEncodedForURLQuery(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowedInQuery(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first: byte 0xC3 gives c >> 4 = 12 ('C') then c & 0x0F = 3, so "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace tarn
