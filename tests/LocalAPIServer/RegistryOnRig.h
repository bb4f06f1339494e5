#pragma once

// A registry with fake browsers and a fake prober on one of the executor rigs, for the route
// and server-manager tests: typed over both rigs, they run as in the program (a GLib main
// actor, where nothing posted runs inline) and on an io_context.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ExecutorRigs.h"
#include "tests/support/FakeDeviceNameProber.h"
#include "tests/support/FakeServiceBrowser.h"

namespace tarn::test {

template <class Rig>
class RegistryOnRig : public ::testing::Test {
 protected:
  Rig rig;
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober = std::make_shared<FakeDeviceNameProber>();
  CapturedLog log;
  std::shared_ptr<MDNSServiceDiscovery> registry = MDNSServiceDiscovery::create({
      .mainExecutor = rig.mainExecutor(),
      .backgroundExecutor = rig.backgroundExecutor(),
      .makeBrowser = browsers.factory(),
      .makeProber = [p = prober] { return p; },
  });

  void TearDown() override {
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); })) << "something still holds the registry";
  }

  // Runs the rig until `done` holds, in as many of its patient turns as `turns`.
  bool runUntil(const std::function<bool()>& done, int turns = 1) {
    for (int turn = 0; turn < turns; ++turn) {
      if (rig.runUntil(done)) return true;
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
      asio::co_spawn(executor, std::move(op), [ended](std::exception_ptr error) {
        error ? ended->set_exception(error) : ended->set_value();
      });
    } else {
      asio::co_spawn(executor, std::move(op), [ended](std::exception_ptr error, T value) {
        error ? ended->set_exception(error) : ended->set_value(std::move(value));
      });
    }
    const bool finished = runUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, turns);
    if (!finished) throw std::runtime_error("the operation did not end");
    return result.get();
  }
};

}  // namespace tarn::test
