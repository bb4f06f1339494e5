#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/tarn-device-emulator/Output.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

namespace emulator {

struct PublishedDevice {
  std::size_t index;  // as printed in the "listening" line
  std::string name;
  std::uint16_t port;
  std::vector<std::string> types;
  std::vector<std::string> txt;
};

// Announces devices through the Avahi daemon, one entry group per device, from
// Avahi's own thread. The command methods may be called from any other thread and
// return an empty string on success, else the reason.
class Publisher {
 public:
  Publisher(Output& out, std::vector<PublishedDevice> devices);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects to the daemon and publishes everything; failures are printed, not thrown,
  // so the devices keep serving without announcements.
  void start();

  std::string setTxt(std::size_t index, std::vector<std::string> txt);
  std::string withdraw(std::size_t index);
  std::string publish(std::size_t index);

 private:
  struct Device {
    Publisher* owner;
    PublishedDevice config;
    AvahiEntryGroup* group = nullptr;
    bool wanted = true;      // not withdrawn
    bool announced = false;  // services added and committed
  };

  static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
  static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* device);
  bool publishLocked(Device& device, AvahiClient* client);  // prints why it failed
  void resetLocked(Device& device);
  Device* find(std::size_t index);
  void avahiError(const std::string& what, int error);

  Output& out_;
  std::vector<std::unique_ptr<Device>> devices_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;  // client is in the running state
};

}  // namespace emulator
