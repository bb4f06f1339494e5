#pragma once

// The registry harness typed over the executor rigs, for the route and server-manager
// tests: they run as in the program (a GLib main actor, where nothing posted runs inline)
// and on an io_context, and await operations to their end.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/discovery/RegistryHarness.h"
#include "tests/support/ExecutorRigs.h"

namespace tarn::test {

template <class RigType>
class RegistryOnRig : public RegistryHarness {
 protected:
  RegistryOnRig() : RegistryHarness(std::is_same_v<RigType, IoContexts> ? Rig::ioContexts : Rig::glibLoopAndPool) {}

  // Runs the rig until `done` holds, in as many of its patient turns as `turns`.
  bool runUntil(const std::function<bool()>& done, int turns = 1) {
    for (int turn = 0; turn < turns; ++turn) {
      if (RegistryHarness::runUntil(done)) return true;
    }
    return false;
  }

  // Starts `op` on `executor` and runs the rig until it has ended; its result, or its error
  // rethrown. The end may come on another thread: the future orders it before the read.
  template <class T>
  T await(Awaitable<T> op, Executor executor, int turns = 1) {
    auto ended = std::make_shared<std::promise<T>>();
    auto result = ended->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor, std::move(op),
                     [ended](std::exception_ptr error) { error ? ended->set_exception(error) : ended->set_value(); });
    } else {
      asio::co_spawn(executor, std::move(op), [ended](std::exception_ptr error, T value) {
        error ? ended->set_exception(error) : ended->set_value(std::move(value));
      });
    }
    const bool finished =
        runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, turns);
    if (!finished) throw std::runtime_error("the operation did not end");
    return result.get();
  }
};

}  // namespace tarn::test
