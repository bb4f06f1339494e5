#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Number of code points in `text` if it is well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF); nothing otherwise.
std::optional<std::size_t> utf8CodePointCount(std::string_view text);

inline bool isValidUTF8(std::string_view text) {
  return utf8CodePointCount(text).has_value();
}

// `text` with every ill-formed sequence replaced by U+FFFD, so bytes from the
// wire can be shown and serialised safely.
std::string toValidUTF8(std::string_view text);

// `text` as one line of a log: C0 controls and DEL as \xNN, backslash as \\, C1 controls,
// the line and paragraph separators (U+2028, U+2029) and the bidirectional formatting
// controls (U+061C, U+200E, U+200F, U+202A...U+202E, U+2066...U+2069) as \uNNNN, each byte
// of an ill-formed sequence as \xNN; everything else, ordinary Unicode included, unchanged.
// Text from the network goes through this before it is logged, so it cannot break a line,
// forge one, or reorder how the rest of it reads.
std::string escapedForLog(std::string_view text);

// Byte length of the first `codePoints` code points of well-formed UTF-8 `text`,
// or nothing when `text` holds fewer.
std::optional<std::size_t> utf8PrefixLength(std::string_view text, std::size_t codePoints);

}  // namespace tarn
