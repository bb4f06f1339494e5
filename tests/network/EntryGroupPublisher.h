#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

namespace tarn::test {

// A service announced through an entry group of an Avahi client of its own, with TXT
// entries given as raw bytes and replaceable in place: what avahi-publish cannot do.
// Withdrawn when it ends.
class EntryGroupPublisher {
 public:
  // Throws std::runtime_error when the daemon does not take it.
  EntryGroupPublisher(std::string name, std::string type, std::uint16_t port, const std::vector<std::string>& txt);
  ~EntryGroupPublisher();
  EntryGroupPublisher(const EntryGroupPublisher&) = delete;
  EntryGroupPublisher& operator=(const EntryGroupPublisher&) = delete;

  void updateTXT(const std::vector<std::string>& txt);

 private:
  const std::string name_;
  const std::string type_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

}  // namespace tarn::test
