#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <glib.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/runtime/Asio.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TARN_THREAD_SANITIZER)
#define TARN_THREAD_SANITIZER 1
#endif
#if defined(TARN_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarn {

// An Asio execution context whose work runs on a GLib main context: the GTK thread's
// loop in the program, any running GMainLoop in tests. It is the program's main actor.
class GLibMainContext : public asio::execution_context {
 public:
  class executor_type;

  // nullptr means the global default main context (the one GTK iterates).
  explicit GLibMainContext(GMainContext* context = nullptr);
  ~GLibMainContext();

  executor_type get_executor() noexcept;
  GMainContext* native() const noexcept { return context_; }

 private:
  void track(GSource* source);
  void untrack(GSource* source);
  void dropQueuedWork();

  GMainContext* context_;
  // Sources queued by execute() and not yet dispatched or destroyed: the destructor drops
  // their work while the services that work may hold (timers, sockets) still exist.
  std::mutex pendingMutex_;
  std::unordered_set<GSource*> pending_;
};

class GLibMainContext::executor_type {
 public:
  explicit executor_type(GLibMainContext& owner) noexcept : owner_(&owner) {}

  GLibMainContext& query(asio::execution::context_t) const noexcept { return *owner_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  // Queues f as an idle source of the main context: it never runs inside execute().
  template <class F>
  void execute(F&& f) const {
    struct Holder {
      std::decay_t<F> work;
      GLibMainContext* owner;
      GSource* source;
    };
    GSource* source = g_idle_source_new();
    auto* holder = new Holder{std::forward<F>(f), owner_, source};
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          takenOver(data);
          static_cast<Holder*>(data)->work();
          return G_SOURCE_REMOVE;
        },
        holder,
        [](gpointer data) {
          takenOver(data);
          auto* done = static_cast<Holder*>(data);
          done->owner->untrack(done->source);
          delete done;
        });
    handedOver(holder);
    owner_->track(source);
    g_source_attach(source, owner_->native());
    g_source_unref(source);
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.owner_ == b.owner_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.owner_ != b.owner_; }

 private:
  // g_source_attach hands the source to the thread that dispatches it under GLib's own lock,
  // which ThreadSanitizer cannot see (GLib is not instrumented): these tell it of that order,
  // so what the posting thread wrote before execute() is not reported as a race.
  static void handedOver([[maybe_unused]] void* holder) noexcept {
#if defined(TARN_THREAD_SANITIZER)
    __tsan_release(holder);
#endif
  }
  static void takenOver([[maybe_unused]] void* holder) noexcept {
#if defined(TARN_THREAD_SANITIZER)
    __tsan_acquire(holder);
#endif
  }

  GLibMainContext* owner_;
};

inline GLibMainContext::executor_type GLibMainContext::get_executor() noexcept {
  return executor_type(*this);
}

}  // namespace tarn
