#pragma once

#include "platform/network/Endpoint.h"

struct AvahiStringList;

namespace tarn {

// The TXT record in an Avahi string list as a resolver hands it over (entries in the order
// they were announced). Keys and values are the bytes announced, unchanged: whoever shows or
// serves them repairs ill-formed UTF-8 there. A bare key has the empty value; of a key
// announced twice the first announcement counts. Left out are an entry with an empty key,
// which names nothing, and one whose key is not well-formed UTF-8, which could not be
// served as announced.
TXTRecord txtRecordFromAvahi(AvahiStringList* list);

}  // namespace tarn
