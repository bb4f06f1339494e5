#pragma once

#include <algorithm>
#include <string_view>

namespace tarn::http {

// Whether two texts are equal when ASCII letters are compared without case, as HTTP
// compares header names, tokens and route components. Reads only the texts' own bytes
// (Beast's iequals in Boost 1.81 reads one byte past both once they differ in case).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tarn::http
