#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "TarnManager/discovery/TransportProtocol.h"

namespace tarn {

// What the manual-entry dialog accepts. Plain logic over the texts of its fields.

// `text` without leading and trailing blanks, tabs and other Unicode space separators;
// line breaks stay.
std::string trimmedEntryText(std::string_view text);

// The port the text names: an optional sign and decimal digits (leading zeros allowed)
// after trimming, 1 to 65535; nothing for any other text.
std::optional<int> parsedPort(std::string_view portText);

// A trimmed host that is not empty and a valid port.
bool canAdd(std::string_view hostname, std::string_view portText);

// Hands a valid entry to the registry (the trimmed host as name and host) and returns
// true, after which the dialog closes; invalid input changes nothing and returns false.
bool addEntry(MDNSServiceDiscovery& registry, std::string_view hostname, std::string_view portText,
              TransportProtocol proto);

}  // namespace tarn
