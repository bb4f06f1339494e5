#include "GLibMainContext.h"

namespace tarn {

GLibMainContext::GLibMainContext(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}

GLibMainContext::~GLibMainContext() {
  // Services (timers used on the main actor) go before the GLib context they post to.
  shutdown();
  destroy();
  g_main_context_unref(context_);
}

}  // namespace tarn
