#pragma once

#include <memory>

#include "platform/runtime/Asio.h"

namespace tarn {

class AvahiDNSSD;

// The last step of ending the program or a tool, once nothing starts new work: closes
// DNS-SD (`dnssd` may be null), whose pending resolutions then complete into the
// connections waiting for them, then lets the HTTP server's connection loops, the
// background pool and its lanes finish their work and ends their threads. Work still left
// after backgroundDrainLimit is stopped and stays undone. The joining runs on a thread of
// its own, so the caller's executor goes on meanwhile: work being joined may still hop
// there on its way out.
Awaitable<void> drainBackgroundWork(std::shared_ptr<AvahiDNSSD> dnssd);

}  // namespace tarn
