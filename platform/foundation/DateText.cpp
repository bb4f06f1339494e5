#include "DateText.h"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tarn {

namespace {

std::string formatted(const icu::DateFormat* format, std::chrono::system_clock::time_point time) {
  if (format == nullptr) return {};
  icu::UnicodeString text;
  format->format(static_cast<UDate>(secondsSince1970(time) * 1000.0), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace

std::string mediumDateTimeText(std::chrono::system_clock::time_point time) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale::getDefault()));
  return formatted(format.get(), time);
}

std::string shortTimeText(std::chrono::system_clock::time_point time) {
  // A device list formats many times per refresh: keep one formatter per thread (they are
  // not thread-safe to share, and costly to open).
  thread_local std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
  return formatted(format.get(), time);
}

std::string currentTimeZoneIdentifier() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string result;
  id.toUTF8String(result);
  return result;
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
  // Whole seconds and the fraction apart: today's count of nanoseconds is more than a
  // double holds exactly, and rounding it first turns e.g. .25 s into .2499998 s, which a
  // page reading milliseconds truncates to .249.
  const auto sinceEpoch = time.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return static_cast<double>(whole.count()) + std::chrono::duration<double>(sinceEpoch - whole).count();
}

}  // namespace tarn
