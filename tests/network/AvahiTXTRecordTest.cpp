/*
 * Checks how txtRecordFromAvahi turns an Avahi string list into a TXTRecord. Each row of the table
 * gives raw entries in announcement order and the record they must decode to. Each case builds the
 * list, decodes it, compares the result and frees the list.
 */
#include <string>
#include <vector>

#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include "platform/network/AvahiTXTRecord.h"

namespace tarn {
namespace {

// An Avahi list as a resolver hands it over: first announced entry first.
AvahiStringList* announced(const std::vector<std::string>& entries) {
  AvahiStringList* list = nullptr;
  // Avahi's add functions put the new item at the head, so walking the entries backwards leaves
  // the first entry first. For {"a", "b"}, "b" is added and then "a", and the list reads a, b.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // The entry goes in as a byte pointer and a length, so NUL bytes inside it survive, as the NUL
    // cases need.
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(it->data()), it->size());
  }
  return list;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(AvahiTXTRecord, DecodesEntries) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    TXTRecord expected;
  };
  const Case cases[] = {
      {"no entries", {}, {}},
      {"key and value", {"model=TARN-X"}, {{"model", "TARN-X"}}},
      {"bare key", {"flag"}, {{"flag", ""}}},
      {"empty value", {"k="}, {{"k", ""}}},
      {"value holding '='", {"url=a=b"}, {{"url", "a=b"}}},
      {"first announcement of a key counts", {"dup=first", "x=1", "dup=second"}, {{"dup", "first"}, {"x", "1"}}},
      {"key kept as written", {"Model=X"}, {{"Model", "X"}}},
      {"ill-formed value kept", {"name=Caf\xE9"}, {{"name", "Caf\xE9"}}},
      {"NUL byte in a value kept", {std::string("k=a\0b", 5)}, {{"k", std::string("a\0b", 3)}}},
      {"NUL byte in a key kept", {std::string("a\0b=v", 5)}, {{std::string("a\0b", 3), "v"}}},
      {"empty key dropped", {"=orphan", "model=X"}, {{"model", "X"}}},
      {"ill-formed key dropped", {"\xFFkey=v", "model=X"}, {{"model", "X"}}},
      // Repaired, the first would read as the second key and hide its value.
      {"ill-formed key shadows nothing", {"\xFF=a", kReplacement + "=b"}, {{kReplacement, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For "no entries" the loop adds nothing, and the list handed to the decoder is null.
    AvahiStringList* list = announced(c.entries);
    EXPECT_EQ(txtRecordFromAvahi(list), c.expected);
    avahi_string_list_free(list);
  }
}

}  // namespace
}  // namespace tarn
