#include "platform/network/AvahiTXTRecord.h"

#include <string_view>

#include <avahi-common/strlst.h>

#include "platform/foundation/UTF8.h"

namespace tarn {

TXTRecord txtRecordFromAvahi(AvahiStringList* list) {
  TXTRecord record;
  for (AvahiStringList* entry = list; entry != nullptr; entry = avahi_string_list_get_next(entry)) {
    // The entry's bytes as they came: a key or value may hold a NUL byte.
    const std::string_view text(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                                avahi_string_list_get_size(entry));
    const auto equals = text.find('=');
    const std::string_view key = text.substr(0, equals);
    // "=value" names nothing, and DNS-SD ignores it.
    if (key.empty()) continue;
    // A key that is no UTF-8 text cannot be served as it was announced, and a repaired one
    // could pass for another key of the record: the entry is left out.
    if (!isValidUTF8(key)) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    record.emplace(key, value);
  }
  return record;
}

}  // namespace tarn
