#include "LocalizedText.h"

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
  const UCollationResult r = collator->compareUTF8(
      icu::StringPiece(lhs.data(), static_cast<int32_t>(lhs.size())),
      icu::StringPiece(rhs.data(), static_cast<int32_t>(rhs.size())), status);
  if (r == UCOL_LESS) return std::weak_ordering::less;
  if (r == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle) {
  return folded(haystack).indexOf(folded(needle)) >= 0;
}

}  // namespace tarn
