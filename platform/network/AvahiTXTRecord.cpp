#include "platform/network/AvahiTXTRecord.h"

#include <memory>
#include <string_view>

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "platform/foundation/UTF8.h"

namespace tarn {
namespace {

struct AvahiFree {
  void operator()(char* p) const { avahi_free(p); }
};
using AvahiText = std::unique_ptr<char, AvahiFree>;

}  // namespace

TXTRecord txtRecordFromAvahi(AvahiStringList* list) {
  TXTRecord record;
  for (AvahiStringList* entry = list; entry != nullptr; entry = avahi_string_list_get_next(entry)) {
    char* rawKey = nullptr;
    char* rawValue = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(entry, &rawKey, &rawValue, &size) < 0) continue;
    const AvahiText key(rawKey), value(rawValue);
    if (!key || *key == '\0') continue;
    // A value may hold NUL bytes: its size, not its terminator, bounds it.
    record.emplace(toValidUTF8(key.get()), value ? toValidUTF8(std::string_view(value.get(), size)) : std::string());
  }
  return record;
}

}  // namespace tarn
