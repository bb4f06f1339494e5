// The program's core while avahi-daemon is stopped dead (SIGSTOP): every call to it then
// waits for D-Bus's 25 s time-out. An activation restarts discovery, which frees and makes
// browsers and resolvers; none of that may hold up the main actor. Runs only inside
// tests/e2e/netns/with-avahi.sh; elsewhere it skips.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "TarnManager/app/ProgramCore.h"
#include "tests/support/EmulatorProcess.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Well below the 25 s that a call to the stopped daemon blocks for, and far above any turn
// of a main actor that is not blocked, on a busy machine too.
constexpr auto answerLimit = 10s;

// The rig's daemon, stopped for as long as this lives.
class StoppedDaemon {
 public:
  StoppedDaemon() {
    std::ifstream("/run/avahi-daemon/pid") >> pid_;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~StoppedDaemon() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  bool stopped() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

template <class T>
bool readyWithin(std::future<T>& future, Clock::duration limit) {
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(InNamespaceStalledDaemonTest, AnActivationLeavesTheMainActorAnswering) {
  if (std::getenv("TARN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/e2e/netns/with-avahi.sh";
  EmulatorProcess devices({"--device", "Stall One", "--publish", "_oca._tcp", "--txt", "model=TARN-8", "--device",
                           "Stall Two", "--publish", "_oca._tcp", "--txt", "model=TARN-8"});
  devices.waitReady();
  for (int published = 0; published < 2;) {
    const auto line = devices.readLine();
    ASSERT_TRUE(line) << "the devices were never announced";
    if (line->starts_with("published\t")) ++published;
  }

  // The main actor: an io_context on a thread of its own, as the tools have it.
  struct MainThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~MainThread() {
      io.stop();
      thread.join();
    }
  } main;
  asio::io_context& io = main.io;
  const auto onMain = [&](auto f) { return asio::co_spawn(io, f, asio::use_future); };
  auto core = ProgramCore::create(io.get_executor());
  auto started = asio::co_spawn(io, core->startUp(), asio::use_future);
  ASSERT_TRUE(readyWithin(started, 60s));
  const auto bothFound = [&]() -> Awaitable<bool> {
    co_return core->registry()->tcpDevices().contains("Stall One._oca._tcp.local.") &&
        core->registry()->tcpDevices().contains("Stall Two._oca._tcp.local.");
  };
  const auto deadline = Clock::now() + 30s;
  while (!onMain(bothFound).get() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(onMain(bothFound).get()) << "discovery never found both devices";

  {
    StoppedDaemon daemon;
    ASSERT_TRUE(daemon.stopped());
    auto activation = asio::co_spawn(io, core->activate(), asio::use_future);
    // Beats of the main actor while the activation's work goes on.
    for (int beat = 0; beat < 10; ++beat) {
      auto answered = asio::post(io, asio::use_future);
      ASSERT_TRUE(readyWithin(answered, answerLimit)) << "the main actor did not answer at beat " << beat;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(readyWithin(activation, answerLimit)) << "the activation did not return";
    auto discovering = onMain([&]() -> Awaitable<bool> { co_return core->registry()->isDiscovering(); });
    EXPECT_TRUE(discovering.get());
  }

  auto ended = asio::co_spawn(io, core->shutdown(), asio::use_future);
  EXPECT_TRUE(readyWithin(ended, 120s));
  auto released = asio::post(io, asio::use_future([&] { core.reset(); }));
  released.wait();
}

}  // namespace
}  // namespace tarn::test
