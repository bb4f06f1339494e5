#include "LocalizedText.h"

#include <libintl.h>

#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarn {
namespace {

// Collators are not thread-safe for use and are costly to open, so each thread keeps one.
icu::Collator* caseInsensitiveCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The C/POSIX locale maps to en_US_POSIX, whose collation orders capitals apart from
    // small letters even at secondary strength; the root collation serves that locale.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (c) c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  return collator.get();
}

icu::UnicodeString folded(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.foldCase();
  return s;
}

}  // namespace

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view lhs, std::string_view rhs) {
  icu::Collator* collator = caseInsensitiveCollator();
  if (collator == nullptr) {
    const int c = folded(lhs).compare(folded(rhs));
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      collator->compareUTF8(icu::StringPiece(lhs.data(), static_cast<int32_t>(lhs.size())),
                            icu::StringPiece(rhs.data(), static_cast<int32_t>(rhs.size())), status);
  if (r == UCOL_LESS) return std::weak_ordering::less;
  if (r == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::string localizedCaseInsensitiveSortKey(std::string_view text) {
  icu::Collator* collator = caseInsensitiveCollator();
  if (collator == nullptr) {
    // Code units in big-endian byte order compare as the code units do.
    const icu::UnicodeString units = folded(text);
    std::string key;
    for (int32_t i = 0; i < units.length(); ++i) {
      key.push_back(static_cast<char>(units[i] >> 8));
      key.push_back(static_cast<char>(units[i] & 0xFF));
    }
    return key;
  }
  const auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string key(64, '\0');
  int32_t length = collator->getSortKey(s, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
  if (length > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(length));
    length = collator->getSortKey(s, reinterpret_cast<uint8_t*>(key.data()), length);
  }
  key.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);  // without the closing zero byte
  return key;
}

bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle) {
  return folded(haystack).indexOf(folded(needle)) >= 0;
}

std::string localizedString(const char* key) {
  // No catalogue ships with the program yet; dgettext hands the key back without one.
  return dgettext("tarn-manager", key);
}

}  // namespace tarn
