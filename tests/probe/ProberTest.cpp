// One probe attempt of the real prober against emulated devices over loopback TCP.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TarnManager/probe/OCADeviceProber.h"
#include "platform/aes70/Ocp1Codec.h"
#include "platform/runtime/BackgroundPool.h"
#include "tests/probe/ScriptedPeer.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CaughtError.h"
#include "tests/support/EmulatorProcess.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ProbeError = OCADeviceProber::ProbeError;

// Counts this process's descriptors whose link target starts with "socket:", which is how Linux
// names sockets under /proc/self/fd.
int openSockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminating NUL; the zeroed buffer and the size minus one keep the text
    // terminated.
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// A loopback port that nothing listens on.
std::uint16_t refusedPort() {
  asio::io_context io;
  // Binding to port 0 takes a free port, and the acceptor closes when the function returns, so
  // nothing listens on the port afterwards.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

DiscoveredService manualRecord(std::uint16_t port, const std::string& type = "_oca._tcp.") {
  // A udp type gives a udp entry, and loopback serves as both the entry's name and its address.
  const auto proto = transportWord(type) == "udp" ? TransportProtocol::udp : TransportProtocol::tcp;
  return DiscoveredService::manualEntry("127.0.0.1", "127.0.0.1", port, proto);
}

// A browsed-like record reached at a host and port (no DNS-SD needed).
DiscoveredService browsedRecord(const std::string& name, std::uint16_t port, const std::string& type) {
  // The browse result carries no TXT record; the name and type are then set so that the probe sees
  // a browsed service at a fixed address.
  auto record = DiscoveredService::fromBrowseResult({Endpoint::hostPort(Host::parse("127.0.0.1"), port), std::nullopt});
  record.name = name;
  record.type = type;
  return record;
}

struct Outcome {
  std::optional<DeviceProbeResult> result;
  std::exception_ptr error;
  std::string errorText() const { return test::whatOf(error); }
};

// Runs one probe to its end; `cancelAfter` cancels its task after that long.
Outcome runProbe(OCADeviceProber& prober, DiscoveredService record,
                 std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
  asio::io_context io;
  Outcome outcome;
  // The lambda captures locals by reference; the wait below keeps them alive until the task has
  // finished.
  Task task = spawnTask(asio::make_strand(backgroundPool()), [&]() -> Awaitable<void> {
    try {
      // Any exception, cancellation included, is stored, so the task itself ends normally.
      outcome.result = co_await prober.probe(record);
    } catch (...) {
      outcome.error = std::current_exception();
    }
  });
  if (cancelAfter) {
    std::this_thread::sleep_for(*cancelAfter);
    task.cancel();
  }
  while (!task.finished()) std::this_thread::sleep_for(1ms);
  return outcome;
}

class ProberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One emulator serves the whole suite, and each --behaviour applies to the device named before
    // it. "Bühne ✓" checks that a non-ASCII name comes through intact.
    emulator = new test::EmulatorProcess(
        {"--device", "Stage Left",  "--device",    "Empty",       "--behaviour", "empty-name",  "--device",
         "Mute",     "--behaviour", "silent",      "--device",    "Broken",      "--behaviour", "status:2",
         "--device", "Closer",      "--behaviour", "close",       "--device",    "Noise",       "--behaviour",
         "garbage",  "--device",    "Sleepy",      "--behaviour", "slow:300",    "--device",    "Bühne ✓"});
    // Ports are keyed by device name for the tests below.
    for (const auto& d : emulator->waitReady()) ports[d.name] = d.port;
  }
  static void TearDownTestSuite() { delete emulator; }

  static inline test::EmulatorProcess* emulator = nullptr;
  static inline std::map<std::string, std::uint16_t> ports;
  OCADeviceProber prober;
};

TEST_F(ProberTest, ReadsTheNameAndLabelsTheAddress) {
  struct Case {
    const char* what;
    DiscoveredService record;
    std::string name, label;
  };
  // The name comes from the device, not the record, so the browsed "Amp" reads "Stage Left". The
  // label's word follows the record's type, and "_oca._TCP." still gives tcp.
  const Case cases[] = {
      {"manual entry", manualRecord(ports["Stage Left"]), "Stage Left",
       "127.0.0.1:" + std::to_string(ports["Stage Left"]) + " (tcp)"},
      {"manual udp entry is probed over TCP", manualRecord(ports["Bühne ✓"], "_oca._udp."), "Bühne ✓",
       "127.0.0.1:" + std::to_string(ports["Bühne ✓"]) + " (udp)"},
      {"browsed over udp: the reached endpoint, word udp", browsedRecord("Amp", ports["Stage Left"], "_oca._udp."),
       "Stage Left", "127.0.0.1:" + std::to_string(ports["Stage Left"]) + " (udp)"},
      {"browsed over tcp, slow device", browsedRecord("Rack", ports["Sleepy"], "_oca._TCP."), "Sleepy",
       "127.0.0.1:" + std::to_string(ports["Sleepy"]) + " (tcp)"},
  };
  for (const auto& c : cases) {
    test::CapturedLog log;
    const Outcome outcome = runProbe(prober, c.record);
    ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.errorText();
    EXPECT_EQ(outcome.result->name, c.name) << c.what;
    EXPECT_EQ(outcome.result->addressLabel, c.label) << c.what;
    // The log lines use the record's own name, e.g. "Amp" for the browsed case.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"🔌 Connecting to " + c.record.name + "...", "✅ Connected to " + c.record.name}))
        << c.what;
  }
}

TEST_F(ProberTest, DeviceFailuresEndTheAttemptWithTheirError) {
  struct Case {
    const char* device;
    std::string error;
  };
  const Case cases[] = {
      {"Empty", "noValue"},
      {"Broken", "Device returned status DeviceError (2)"},
      {"Closer", "Not connected"},
      {"Mute", "timeout"},  // accepts, never answers: the name step's limit
  };
  for (const auto& c : cases) {
    const Outcome outcome = runProbe(prober, manualRecord(ports[c.device]));
    EXPECT_FALSE(outcome.result) << c.device;
    EXPECT_EQ(outcome.errorText(), c.error) << c.device;
  }
  // Garbage replies give no fixed error text, so the check only asks for one.
  const Outcome noise = runProbe(prober, manualRecord(ports["Noise"]));
  EXPECT_FALSE(noise.result);
  EXPECT_FALSE(noise.errorText().empty());
}

// A peer that answers the name request with something other than OCP.1 (here, what a web
// server says to it) ends the attempt with the codec's error at once. The peer's thread,
// joined at the end, ends only once the attempt has closed its connection.
TEST_F(ProberTest, APeerAnsweringInAnotherProtocolFailsTheAttemptWithAProtocolError) {
  const std::string reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
  test::ScriptedPeer peer(aes70::Bytes(reply.begin(), reply.end()), false, test::ScriptedPeer::Start::afterARequest);
  const Outcome outcome = runProbe(prober, manualRecord(peer.port()));
  EXPECT_FALSE(outcome.result);
  // The codec names the reply's first byte, 'H', as the bad sync byte.
  EXPECT_EQ(outcome.errorText(), "bad sync byte 0x48");
  EXPECT_THROW(std::rethrow_exception(outcome.error), aes70::ProtocolError);
}

TEST_F(ProberTest, ARefusedPortFailsTheConnectStepWithTheConnectionTimeout) {
  test::CapturedLog log;
  // Only the connecting line is logged, since the attempt never reaches the connected step.
  const Outcome outcome = runProbe(prober, manualRecord(refusedPort()));
  EXPECT_EQ(outcome.errorText(), aes70::ConnectionTimedOutError().what());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"🔌 Connecting to 127.0.0.1..."});
}

TEST_F(ProberTest, CancellationDuringEitherStepEndsWithTheCancellationError) {
  struct Case {
    const char* what;
    DiscoveredService record;
  };
  const Case cases[] = {
      {"during connect", manualRecord(refusedPort())},
      {"during the name read", manualRecord(ports["Mute"])},
  };
  for (const auto& c : cases) {
    // The task is cancelled 200 ms in, and the stored exception must be the cancellation error.
    const Outcome outcome = runProbe(prober, c.record, 200ms);
    EXPECT_FALSE(outcome.result) << c.what;
    EXPECT_TRUE(isCancellationError(outcome.error)) << c.what << ": " << outcome.errorText();
  }
}

TEST_F(ProberTest, EveryAttemptClosesItsConnection) {
  const int before = openSockets();
  for (const char* device : {"Stage Left", "Empty", "Broken", "Closer"}) runProbe(prober, manualRecord(ports[device]));
  // The cancelled attempt covers the path in which the name read never completes.
  runProbe(prober, manualRecord(ports["Mute"]), 100ms);
  // The disconnect is started, not awaited: give it a moment to run.
  for (int i = 0; i < 500 && openSockets() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openSockets(), before);
}

}  // namespace
}  // namespace tarn
