/*
 * Ends background work by running DNS-SD close and both joins on a blocking thread.
 */
#include "BackgroundDrain.h"

#include <chrono>

#include "platform/http/HTTPServer.h"
#include "platform/network/AvahiDNSSD.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"

namespace tarn {

Awaitable<void> drainBackgroundWork(std::shared_ptr<AvahiDNSSD> dnssd) {
  co_await runBlocking([dnssd = std::move(dnssd)] {
    // One deadline covers every step, so a slow step shortens the time left for the joins after
    // it.
    const auto deadline = std::chrono::steady_clock::now() + backgroundDrainLimit;
    // First what hands work to the pool.
    if (dnssd) dnssd->close();
    http::joinConnectionLoops(deadline);
    joinBackgroundPool(deadline);
  });
}

}  // namespace tarn
