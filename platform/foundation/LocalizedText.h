#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace tarn {

// Case-insensitive comparison under the process's current locale (accents still count).
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view lhs, std::string_view rhs);

// Bytes whose plain byte-wise order is localizedCaseInsensitiveCompare's order: one key per
// text instead of collating on every comparison, for sorting many texts.
std::string localizedCaseInsensitiveSortKey(std::string_view text);

// Whether `haystack` contains `needle`, ignoring case under the current locale.
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle);

// The translation of a fixed user-interface text under the current locale's messages,
// looked up with the text itself as the key; the text as written when none exists.
std::string localizedString(const char* key);

}  // namespace tarn
