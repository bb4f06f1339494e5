/*
 * Publishes one DNS-SD service for tests through an Avahi client on a threaded poll of its own,
 * with TXT entries passed as raw byte strings. The constructor creates the poll, the client and
 * the entry group, then adds and commits the service before it starts the poll thread. updateTXT
 * replaces the entries while holding the poll lock. The destructor stops the thread before it
 * frees the client and the poll. A failing Avahi call throws std::runtime_error carrying Avahi's
 * message.
 */
#include "EntryGroupPublisher.h"

#include <stdexcept>

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

namespace tarn::test {
namespace {

// Entries go on the wire in the order given.
AvahiStringList* stringList(const std::vector<std::string>& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& entry : txt) {
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
  }
  return list;
}

void check(int result, const char* what) {
  // Avahi reports failures as negative codes, so zero and positive results pass.
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + avahi_strerror(result));
}

}  // namespace

EntryGroupPublisher::EntryGroupPublisher(std::string name, std::string type, std::uint16_t port,
                                         const std::vector<std::string>& txt)
    : name_(std::move(name)), type_(std::move(type)) {
  poll_ = avahi_threaded_poll_new();
  int error = 0;
  client_ =
      avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
  if (client_ == nullptr) {
    // Only the poll exists at this point, so only the poll is freed before throwing.
    avahi_threaded_poll_free(poll_);
    throw std::runtime_error(std::string("avahi_client_new: ") + avahi_strerror(error));
  }
  // The poll thread is not running yet: no lock is needed here.
  try {
    group_ = avahi_entry_group_new(
        client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr);
    // On failure the group call returns null and leaves the reason in the client's error code,
    // which check turns into a throw.
    if (group_ == nullptr) check(avahi_client_errno(client_), "avahi_entry_group_new");
    AvahiStringList* list = stringList(txt);
    const int added = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                           type_.c_str(), nullptr, nullptr, port, list);
    // The list is freed before the result is checked, so a failed add does not leak it.
    avahi_string_list_free(list);
    check(added, "avahi_entry_group_add_service_strlst");
    check(avahi_entry_group_commit(group_), "avahi_entry_group_commit");
  } catch (...) {
    // The poll thread has not started, so freeing the client and then the poll needs no stop.
    avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
    throw;
  }
  // The thread starts only after the commit, so client callbacks never run while the constructor
  // is still setting up.
  avahi_threaded_poll_start(poll_);
}

EntryGroupPublisher::~EntryGroupPublisher() {
  // Stopping the thread first means no callback runs while the client and the poll are freed.
  avahi_threaded_poll_stop(poll_);
  avahi_client_free(client_);  // frees the group, which withdraws the service
  avahi_threaded_poll_free(poll_);
}

void EntryGroupPublisher::updateTXT(const std::vector<std::string>& txt) {
  AvahiStringList* list = stringList(txt);
  // The poll thread is running by now, so the entry group may only be touched while holding its
  // lock.
  avahi_threaded_poll_lock(poll_);
  const int result = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                 static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                                 type_.c_str(), nullptr, list);
  avahi_threaded_poll_unlock(poll_);
  // The list is freed outside the lock and before check, so a throw leaks nothing.
  avahi_string_list_free(list);
  check(result, "avahi_entry_group_update_service_txt_strlst");
}

}  // namespace tarn::test
