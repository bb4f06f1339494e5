#pragma once

#include <compare>
#include <string_view>

namespace tarn {

// Case-insensitive comparison under the process's current locale (accents still count).
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view lhs, std::string_view rhs);

// Whether `haystack` contains `needle`, ignoring case under the current locale.
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle);

}  // namespace tarn
