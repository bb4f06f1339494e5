#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace tarn::test {

// ICU's process-wide default locale, and optionally its default time zone, set for a scope
// and restored at its end.
class DefaultLocaleAndZone {
 public:
  explicit DefaultLocaleAndZone(const char* locale, const char* zone = nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    EXPECT_TRUE(U_SUCCESS(status)) << locale;
    if (zone) icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  ~DefaultLocaleAndZone() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    icu::TimeZone::adoptDefault(savedZone_.release());
  }
  DefaultLocaleAndZone(const DefaultLocaleAndZone&) = delete;
  DefaultLocaleAndZone& operator=(const DefaultLocaleAndZone&) = delete;

 private:
  icu::Locale savedLocale_ = icu::Locale::getDefault();
  std::unique_ptr<icu::TimeZone> savedZone_{icu::TimeZone::createDefault()};
};

}  // namespace tarn::test
