#pragma once

#include "platform/network/Endpoint.h"

struct AvahiStringList;

namespace tarn {

// The TXT record in an Avahi string list as a resolver hands it over (entries in the order
// they were announced). Keys and values are bytes from the wire: ill-formed UTF-8 is
// replaced, so one device's bad record cannot break the device list. A bare key has the
// empty value; of a key announced twice the first announcement counts; an entry with an
// empty key names nothing and is dropped.
TXTRecord txtRecordFromAvahi(AvahiStringList* list);

}  // namespace tarn
