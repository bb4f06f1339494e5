#pragma once

#include <chrono>
#include <string>

namespace tarn {

// The date and time in the medium date and medium time styles of the current locale, in
// the current time zone, e.g. "12 Dec 2026, 14:05:09"; under the C/POSIX locale, ICU's
// en_US_POSIX, "Dec 12, 2026, 2:05:09 PM".
std::string mediumDateTimeText(std::chrono::system_clock::time_point time);

// The time of day alone in the current locale's short time style and the current time
// zone, e.g. "14:05" or "2:05 PM".
std::string shortTimeText(std::chrono::system_clock::time_point time);

// The current time zone's identifier, e.g. "Europe/Berlin".
std::string currentTimeZoneIdentifier();

// Seconds since 1970-01-01 00:00 UTC, with fraction.
double secondsSince1970(std::chrono::system_clock::time_point time);

}  // namespace tarn
