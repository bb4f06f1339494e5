/*
 * Checks the manual-entry dialog's host and port texts and registers the entry once both pass.
 * Trimming walks UTF-8 code points inward from each end using ICU. Port parsing and canAdd build
 * on that trimming, and addEntry repeats the same checks before it touches the registry.
 */
#include "ManualEntryInput.h"

#include <charconv>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarn {
namespace {

// Only tabs and Unicode space separators count, so line breaks are kept.
bool isTrimmedSpace(UChar32 c) {
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string trimmedEntryText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed byte sequence gives a negative c and stops trimming, so invalid UTF-8 at
    // either end is kept.
    if (c < 0 || !isTrimmedSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV steps previous back by one code point and never goes below begin.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isTrimmedSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<int> parsedPort(std::string_view portText) {
  const std::string trimmed = trimmedEntryText(portText);
  std::string_view digits = trimmed;
  if (digits.empty()) return std::nullopt;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // For example, " +0080 " trims to "+0080", drops its sign and gives 80, while "12a" or a lone
  // "-" gives nothing.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Past a signed 64-bit number there is no value at all, even negative ones that would
  // fail the range check anyway.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  // Negative numbers such as -5, and also -0, get this far and fail only here.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

bool canAdd(std::string_view hostname, std::string_view portText) {
  return !trimmedEntryText(hostname).empty() && parsedPort(portText).has_value();
}

bool addEntry(MDNSServiceDiscovery& registry, std::string_view hostname, std::string_view portText,
              TransportProtocol proto) {
  const std::string host = trimmedEntryText(hostname);
  const auto port = parsedPort(portText);
  if (!port || host.empty()) return false;
  registry.addManualEntry(host, host, *port, proto);
  return true;
}

}  // namespace tarn
