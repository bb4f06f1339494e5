/*
 * Announces each device's services through the Avahi daemon, with one entry group per device.
 * start creates a threaded poll and a client. The client's state callback publishes every wanted
 * device once it runs, and resets the groups while the host name changes. Each group's callback
 * prints the published, collision and error lines. The command methods take the poll lock through
 * PollLock, so they never interleave with callbacks on Avahi's thread. The helpers named Locked
 * are only called under that lock or from those callbacks.
 */
#include "tools/tarn-device-emulator/Publisher.h"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

namespace emulator {
namespace {

// Holds Avahi's threaded-poll lock for one scope. A null poll makes it do nothing, so commands
// still answer after start failed or was never called.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) {
    if (poll_) avahi_threaded_poll_lock(poll_);
  }
  ~PollLock() {
    if (poll_) avahi_threaded_poll_unlock(poll_);
  }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Entries go on the wire in the order given: an Avahi string list keeps its entries last
// added first, and adding one puts it after those already added.
AvahiStringList* makeTxt(const std::vector<std::string>& entries) {
  // No entries leaves the list null, which Avahi takes as an empty TXT record.
  AvahiStringList* list = nullptr;
  for (const auto& entry : entries) list = avahi_string_list_add(list, entry.c_str());
  return list;
}

}  // namespace

Publisher::Publisher(Output& out, std::vector<PublishedDevice> devices) : out_(out) {
  // Each Device is on the heap so its address, handed to onGroupState as user data, stays fixed
  // while devices_ grows.
  for (auto& config : devices) devices_.push_back(std::make_unique<Device>(Device{this, std::move(config)}));
}

Publisher::~Publisher() {
  // The thread is stopped before the client is freed, so no callback runs during teardown. The
  // poll goes last because the client was built on it.
  if (poll_) avahi_threaded_poll_stop(poll_);
  // Freeing the client frees its entry groups too.
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

void Publisher::avahiError(const std::string& what, int error) {
  out_.line("avahi-error\t" + what + ": " + avahi_strerror(error));
}

void Publisher::start() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    out_.line("avahi-error\tcannot create the Avahi poll");
    return;
  }
  int error = 0;
  // Not AVAHI_CLIENT_NO_FAIL: without a daemon we say so at once instead of waiting.
  client_ =
      avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &Publisher::onClientState, this, &error);
  // client_ stays null, so publish later answers "Avahi is not available".
  if (!client_) {
    avahiError("cannot connect to the Avahi daemon", error);
    return;
  }
  if (avahi_threaded_poll_start(poll_) < 0) out_.line("avahi-error\tcannot start the Avahi thread");
}

// Uses the client argument rather than client_, so publishing works even when this runs before
// avahi_client_new has returned.
void Publisher::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
  auto& p = *static_cast<Publisher*>(self);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      p.running_ = true;
      for (auto& device : p.devices_) {
        if (device->wanted) p.publishLocked(*device, client);
      }
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is changing; the daemon re-runs us with S_RUNNING afterwards.
      p.running_ = false;
      for (auto& device : p.devices_) p.resetLocked(*device);
      break;
    case AVAHI_CLIENT_FAILURE:
      p.running_ = false;
      // Clearing announced makes setTxt only store entries until the device is published again.
      for (auto& device : p.devices_) device->announced = false;
      p.avahiError("Avahi client failed", avahi_client_errno(client));
      break;
    case AVAHI_CLIENT_CONNECTING: break;
  }
}

void Publisher::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* raw) {
  // raw is the Device pointer passed to avahi_entry_group_new in publishLocked.
  auto& device = *static_cast<Device*>(raw);
  Publisher& p = *device.owner;
  const std::string index = std::to_string(device.config.index);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      // One line per type: a device with two types prints two published lines with the same index.
      for (const auto& type : device.config.types) p.out_.line("published\t" + index + "\t" + type);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Deliberately no renaming: tests use this to see how a clash is reported.
      device.announced = false;
      logError("device " + index + ": the name '" + device.config.name + "' is already taken; still serving");
      p.out_.line("collision\t" + index);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      device.announced = false;
      p.avahiError("device " + index, avahi_client_errno(avahi_entry_group_get_client(group)));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
  }
}

// With types A and B, both services get the same TXT list, then a single commit follows. If adding
// B fails, the loop stops and the commit is skipped. The group is then reset, so A is not left
// half-announced, and the call returns false.
bool Publisher::publishLocked(Device& device, AvahiClient* client) {
  const std::string index = std::to_string(device.config.index);
  if (!device.group) {
    device.group = avahi_entry_group_new(client, &Publisher::onGroupState, &device);
    if (!device.group) {
      avahiError("device " + index, avahi_client_errno(client));
      return false;
    }
  } else {
    // A group is reused across publishes and is only emptied here.
    avahi_entry_group_reset(device.group);
  }
  // Stays false unless the commit succeeds, so setTxt does not update a group that was never
  // committed.
  device.announced = false;
  AvahiStringList* txt = makeTxt(device.config.txt);
  int result = 0;
  for (const auto& type : device.config.types) {
    result = avahi_entry_group_add_service_strlst(device.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  AvahiPublishFlags(0), device.config.name.c_str(), type.c_str(),
                                                  nullptr, nullptr, device.config.port, txt);
    if (result < 0) break;
  }
  avahi_string_list_free(txt);
  // Commits only when every add returned 0.
  if (result == 0) result = avahi_entry_group_commit(device.group);
  if (result == AVAHI_ERR_COLLISION) {
    logError("device " + index + ": the name '" + device.config.name + "' is already taken; still serving");
    out_.line("collision\t" + index);
  } else if (result < 0) {
    avahiError("device " + index, result);
  }
  if (result < 0) {
    avahi_entry_group_reset(device.group);
    return false;
  }
  // Set at commit; the ESTABLISHED state, and with it the published line, arrives later through
  // onGroupState.
  device.announced = true;
  return true;
}

void Publisher::resetLocked(Device& device) {
  if (device.group) avahi_entry_group_reset(device.group);
  device.announced = false;
}

// Matches the printed index, not the vector position. Devices without a publish type are absent,
// so this returns null for them.
Publisher::Device* Publisher::find(std::size_t index) {
  for (auto& device : devices_) {
    if (device->config.index == index) return device.get();
  }
  return nullptr;
}

std::string Publisher::setTxt(std::size_t index, std::vector<std::string> txt) {
  PollLock lock(poll_);
  Device* device = find(index);
  if (!device) return "device " + std::to_string(index) + " has no --publish type";
  // The entries are stored before the announced check, so an unannounced device picks them up in
  // publishLocked.
  device->config.txt = std::move(txt);
  if (!device->announced) return {};  // used when it is next published
  // Updating in place lets browsers see a changed record rather than a removal and a new service.
  AvahiStringList* list = makeTxt(device->config.txt);
  int result = 0;
  for (const auto& type : device->config.types) {
    result = avahi_entry_group_update_service_txt_strlst(device->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                         AvahiPublishFlags(0), device->config.name.c_str(),
                                                         type.c_str(), nullptr, list);
    if (result < 0) break;
  }
  avahi_string_list_free(list);
  // Stops at the first failing type; types already updated keep their new TXT.
  return result < 0 ? avahi_strerror(result) : std::string();
}

std::string Publisher::withdraw(std::size_t index) {
  PollLock lock(poll_);
  Device* device = find(index);
  if (!device) return "device " + std::to_string(index) + " has no --publish type";
  // Cleared so a later S_RUNNING callback does not publish the device again.
  device->wanted = false;
  resetLocked(*device);
  return {};
}

std::string Publisher::publish(std::size_t index) {
  PollLock lock(poll_);
  Device* device = find(index);
  if (!device) return "device " + std::to_string(index) + " has no --publish type";
  device->wanted = true;
  if (!client_) return "Avahi is not available";
  // Before the client runs, its state callback publishes every wanted device.
  if (running_ && !publishLocked(*device, client_)) return "publishing failed";
  return {};
}

}  // namespace emulator
