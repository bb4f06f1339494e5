#include "GLibMainContext.h"

#include <vector>

namespace tarn {

GLibMainContext::GLibMainContext(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}

GLibMainContext::~GLibMainContext() {
  // Work still queued is dropped first: it may hold timers and sockets of this context's
  // services, which must still exist when they go. Shutting the services down abandons
  // their operations, and a handler dropped then may queue more (a coroutine's frame is
  // freed through its executor): that is dropped too, before the services themselves go.
  dropQueuedWork();
  shutdown();
  dropQueuedWork();
  destroy();
  g_main_context_unref(context_);
}

void GLibMainContext::dropQueuedWork() {
  // Dropping work may queue more.
  for (;;) {
    std::vector<GSource*> sources;
    {
      std::lock_guard lock(pendingMutex_);
      for (GSource* source : pending_) sources.push_back(g_source_ref(source));
    }
    if (sources.empty()) return;
    for (GSource* source : sources) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
}

void GLibMainContext::track(GSource* source) {
  std::lock_guard lock(pendingMutex_);
  pending_.insert(source);
}

void GLibMainContext::untrack(GSource* source) {
  std::lock_guard lock(pendingMutex_);
  pending_.erase(source);
}

}  // namespace tarn
