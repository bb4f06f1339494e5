// The whole discovery path, end to end: tarn-discover (the real registry, Avahi browsing and
// OCP.1 probing) finds devices that tarn-device-emulator serves and announces through a real
// avahi-daemon. Runs only inside tests/e2e/netns/with-avahi.sh, which gives the run a network
// namespace and a daemon of its own; elsewhere every case skips.
//
// Each case starts its own tarn-discover and emulators and ends them when it returns. The
// daemon is shared by all cases, so each case announces device names no other case uses.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/EmulatorProcess.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::EmulatorProcess;

// Bounds on waiting for something to happen; they catch a hang, they do not measure speed.
constexpr auto kPatience = 30s;
// A device that never answers fails after three attempts of 5 s with waits of 5 s and 10 s.
constexpr auto kFailurePatience = 90s;

const std::string kTcp = "_oca._tcp.";
const std::string kUdp = "_oca._udp.";

std::string serviceId(const std::string& name, const std::string& type) {
  return name + "." + type + "local.";
}

// One element of tarn-discover's "devices: " line.
struct Device {
  std::string id;
  std::string name;
  std::string title;
  std::string address;
  std::optional<std::string> endpoint;
  std::optional<std::string> status;
};

std::optional<std::string> optionalText(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

std::vector<Device> parseDevices(const std::string& json) {
  std::vector<Device> devices;
  for (const auto& element : nlohmann::json::parse(json)) {
    devices.push_back(Device{element.at("id").get<std::string>(), element.at("name").get<std::string>(),
                             element.at("title").get<std::string>(), element.at("address").get<std::string>(),
                             optionalText(element.at("endpoint")), optionalText(element.at("status"))});
  }
  return devices;
}

std::string describe(const std::vector<Device>& devices) {
  std::ostringstream out;
  for (const auto& d : devices) {
    out << "  " << d.id << " | name " << d.name << " | title " << d.title << " | address " << d.address
        << " | endpoint " << d.endpoint.value_or("null") << " | status " << d.status.value_or("null") << "\n";
  }
  return out.str();
}

const Device* findDevice(const std::vector<Device>& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

int countNamed(const std::vector<Device>& devices, const std::string& name) {
  int n = 0;
  for (const auto& d : devices) n += d.name == name;
  return n;
}

bool hasStatus(const std::vector<Device>& devices, const std::string& id, const std::string& status) {
  const Device* d = findDevice(devices, id);
  return d != nullptr && d->status == status;
}

// A waitpid status in words.
std::string describeStatus(int status) {
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + ": " + strsignal(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// A child program whose every stdout line is kept, to wait on and to show when a case fails.
class Child {
 public:
  Child(std::vector<std::string> args, std::string program) : process_(std::move(args), {}, std::move(program)) {}

  // The index of the first line from `from` on that `match` accepts, reading on until the
  // deadline or the end of the output.
  std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                         Clock::duration patience = kPatience, std::size_t from = 0) {
    const auto deadline = Clock::now() + patience;
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (ended_) return std::nullopt;
        auto line = process_.readLine(deadline);
        if (!line) {
          // End of output rather than of patience: it has ended, or is about to.
          ended_ = Clock::now() < deadline;
          return std::nullopt;
        }
        lines_.push_back(std::move(*line));
      }
      if (match(lines_[i])) return i;
    }
  }

  std::optional<std::size_t> waitForText(const std::string& text, Clock::duration patience = kPatience,
                                         std::size_t from = 0) {
    return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, patience, from);
  }

  // How many lines read so far contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  std::size_t lineCount() const { return lines_.size(); }
  bool ended() const { return ended_; }

  // Every line so far, and how it ended if it has.
  std::string transcript() {
    std::string text;
    for (const auto& line : lines_) {
      if (!line.starts_with("devices: ")) text += "  " + line + "\n";  // lists are shown on their own
    }
    if (ended_) {
      std::optional<int> status;
      for (int i = 0; i < 50 && !(status = process_.exitStatus()); ++i) std::this_thread::sleep_for(100ms);
      text += "(" + (status ? describeStatus(*status) : std::string("its output ended")) + ")\n";
    }
    return text;
  }

 protected:
  EmulatorProcess process_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// tarn-device-emulator with its devices listening.
class Emulator : public Child {
 public:
  explicit Emulator(std::vector<std::string> args) : Child(std::move(args), TARN_EMULATOR_PATH) {
    devices_ = process_.waitReady();
  }

  std::uint16_t port(std::size_t index) const { return devices_.at(index).port; }

  // Waits for the announcement of device `index` as `type` ("_oca._tcp"), reported from line `from` on.
  void expectPublished(std::size_t index, const std::string& type, std::size_t from = 0) {
    const std::string expected = "published\t" + std::to_string(index) + "\t" + type;
    ASSERT_TRUE(waitForLine([&](const std::string& line) { return line == expected; }, kPatience, from))
        << "no '" << expected << "'; the emulator said:\n"
        << transcript();
  }

  // Sends a stdin command and expects "ok"; returns the index of the answer's line.
  std::size_t command(const std::string& text) {
    const std::size_t from = lineCount();
    process_.send(text);
    const auto answer =
        waitForLine([](const std::string& line) { return line == "ok" || line.starts_with("error"); }, kPatience, from);
    EXPECT_TRUE(answer && lines_[*answer] == "ok") << text << "; the emulator said:\n" << transcript();
    return answer.value_or(from);
  }

 private:
  std::vector<EmulatorProcess::Listening> devices_;
};

// tarn-discover, started with `args`, once its discovery runs.
class Discover : public Child {
 public:
  explicit Discover(std::vector<std::string> args = {}) : Child(std::move(args), TARN_DISCOVER_PATH) {
    started_ = waitForText("mDNS discovery started").has_value();
  }

  bool started() const { return started_; }

  void signal(int sig) { process_.signal(sig); }

  // The device list now (SIGUSR2), or nothing when no list came.
  std::optional<std::vector<Device>> devices() {
    const std::size_t from = lineCount();
    process_.signal(SIGUSR2);
    return readDevices(from);
  }

  // Asks for the list until `holds` accepts it; fails the case, with what was seen, if it never does.
  std::vector<Device> waitForDevices(const std::string& what,
                                     const std::function<bool(const std::vector<Device>&)>& holds,
                                     Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    std::vector<Device> last;
    for (;;) {
      auto list = devices();
      if (!list) return last;  // a failure already
      last = std::move(*list);
      if (holds(last)) return last;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(200ms);  // the pace of asking, not a condition
    }
    ADD_FAILURE() << "never: " << what << "\nlast list:\n" << describe(last) << "log:\n" << transcript();
    return last;
  }

  // Waits until device `id` is listed with a settled probe outcome, and expects it to be `status`.
  std::vector<Device> waitForOutcome(const std::string& id, const std::string& status,
                                     Clock::duration patience = kPatience) {
    const auto settled = [&](const std::vector<Device>& l) {
      const Device* d = findDevice(l, id);
      return d != nullptr && d->status && d->status != "pending";
    };
    auto list = waitForDevices(id + " probed", settled, patience);
    if (!settled(list)) return list;  // reported already
    if (const Device* d = findDevice(list, id); d->status != status) {
      ADD_FAILURE() << id << ": status " << d->status.value_or("null") << ", expected " << status << "\nlog:\n"
                    << transcript();
    }
    return list;
  }

  // Ends it with `sig`; expects exit status 0 and returns the list it prints on the way out.
  std::optional<std::vector<Device>> stop(int sig = SIGTERM) {
    const std::size_t from = lineCount();
    process_.signal(sig);
    auto list = readDevices(from);
    const int status = process_.wait();
    const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(exitedCleanly) << describeStatus(status) << "\n" << transcript();
    return list;
  }

 private:
  std::optional<std::vector<Device>> readDevices(std::size_t from) {
    const std::string prefix = "devices: ";
    const auto at = waitForLine([&](const std::string& line) { return line.starts_with(prefix); }, kPatience, from);
    if (!at) {
      ADD_FAILURE() << "no device list; log:\n" << transcript();
      return std::nullopt;
    }
    return parseDevices(lines_[*at].substr(prefix.size()));
  }

  bool started_ = false;
};

// Starts or stops the namespace's avahi-daemon; returns once it answers or is gone.
void runRigCommand(const char* variable) {
  const char* command = std::getenv(variable);
  ASSERT_NE(command, nullptr) << variable << " is not set";
  ASSERT_EQ(std::system(command), 0) << command;
}

class DiscoveryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TARN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/e2e/netns/with-avahi.sh";
    runRigCommand("TARN_AVAHI_START");  // a case may have stopped it
  }
};

// Arguments of an emulated device announced as `types` with the TXT entries `txt`.
std::vector<std::string> announced(const std::string& name, const std::vector<std::string>& types,
                                   const std::vector<std::string>& txt, const std::string& behaviour = "normal") {
  std::vector<std::string> args{"--device", name, "--behaviour", behaviour};
  for (const auto& type : types) args.insert(args.end(), {"--publish", type});
  for (const auto& entry : txt) args.insert(args.end(), {"--txt", entry});
  return args;
}

TEST_F(DiscoveryE2ETest, AnnouncedTarnDeviceIsFoundProbedAndNamed) {
  const std::string name = "E2E Found";
  Emulator emulator(announced(name, {"_oca._tcp"}, {"model=TARN-100", "serial=1"}));
  emulator.expectPublished(0, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();

  const std::string id = serviceId(name, kTcp);
  const auto list = discover.waitForOutcome(id, "success");
  const Device* device = findDevice(list, id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name, name);
  EXPECT_EQ(device->title, name);  // the DeviceName the emulator answers
  EXPECT_EQ(device->address, "127.0.0.1:" + std::to_string(emulator.port(0)) + " (tcp)");
  EXPECT_EQ(device->endpoint, id);
  EXPECT_EQ(discover.count("✅ OCA device name: " + name + " for " + name), 1) << discover.transcript();

  // The list it prints on the way out is the same.
  const auto last = discover.stop(SIGINT);
  ASSERT_TRUE(last);
  EXPECT_TRUE(hasStatus(*last, id, "success")) << describe(*last);
}

TEST_F(DiscoveryE2ETest, DevicesOfOtherModelsAreIgnored) {
  struct Case {
    std::string name;
    std::vector<std::string> txt;
    std::string logLine;
  };
  const std::vector<Case> cases{
      {"E2E Other Model",
       {"model=ACME-7"},
       "🚫 Ignoring device E2E Other Model: model 'ACME-7' does not start with TARN"},
      {"E2E No Model", {"vendor=Tarn"}, "🚫 Ignoring device E2E No Model: model key not found in TXT record"},
      // The prefix is matched as it is written.
      {"E2E Lower Model",
       {"model=tarn-1"},
       "🚫 Ignoring device E2E Lower Model: model 'tarn-1' does not start with TARN"},
      // Of a key announced twice the first value counts.
      {"E2E Repeated Model",
       {"model=ACME-8", "model=TARN-8"},
       "🚫 Ignoring device E2E Repeated Model: model 'ACME-8' does not start with TARN"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    const auto device = announced(c.name, {"_oca._tcp"}, c.txt);
    args.insert(args.end(), device.begin(), device.end());
  }
  Emulator emulator(args);
  for (std::size_t i = 0; i < cases.size(); ++i) emulator.expectPublished(i, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();

  for (const auto& c : cases) {
    EXPECT_TRUE(discover.waitForText(c.logLine)) << c.name << "; log:\n" << discover.transcript();
  }
  // The list is asked for after every refusal above was logged.
  const auto list = discover.devices();
  ASSERT_TRUE(list);
  for (const auto& c : cases) EXPECT_EQ(countNamed(*list, c.name), 0) << c.name << "\n" << describe(*list);
}

// Whether the TCP announcement comes with the UDP one or after it, the device is one
// TCP row.
TEST_F(DiscoveryE2ETest, DeviceOnTcpAndUdpIsListedOnceAsTcp) {
  for (const bool tcpLater : {false, true}) {
    SCOPED_TRACE(tcpLater ? "TCP announced after UDP" : "TCP and UDP announced together");
    const std::string name = tcpLater ? "E2E Promoted" : "E2E Both";
    const std::string tcpId = serviceId(name, kTcp);
    const std::string udpId = serviceId(name, kUdp);
    Discover discover;
    ASSERT_TRUE(discover.started()) << discover.transcript();

    std::optional<Emulator> tcpEmulator;
    std::uint16_t tcpPort = 0;
    Emulator first(announced(
        name, tcpLater ? std::vector<std::string>{"_oca._udp"} : std::vector<std::string>{"_oca._tcp", "_oca._udp"},
        {"model=TARN-2"}));
    if (tcpLater) {
      first.expectPublished(0, "_oca._udp");
      // Alone on UDP it is a UDP row, probed over TCP all the same.
      const auto list = discover.waitForOutcome(udpId, "success");
      const Device* udp = findDevice(list, udpId);
      ASSERT_NE(udp, nullptr);
      EXPECT_EQ(udp->address, "127.0.0.1:" + std::to_string(first.port(0)) + " (udp)");
      tcpEmulator.emplace(announced(name, {"_oca._tcp"}, {"model=TARN-2"}));
      tcpEmulator->expectPublished(0, "_oca._tcp");
      tcpPort = tcpEmulator->port(0);
      EXPECT_TRUE(discover.waitForText("🔄 Promoted " + name + " to TCP — removed UDP entry")) << discover.transcript();
    } else {
      first.expectPublished(0, "_oca._tcp");
      first.expectPublished(0, "_oca._udp");
      tcpPort = first.port(0);
    }
    // Both sightings have been taken in once both are logged.
    ASSERT_TRUE(discover.waitForText("➕ Found device: " + name + " (" + kUdp + ")")) << discover.transcript();
    ASSERT_TRUE(discover.waitForText("➕ Found device: " + name + " (" + kTcp + ")")) << discover.transcript();

    const auto list = discover.waitForOutcome(tcpId, "success");
    EXPECT_EQ(countNamed(list, name), 1) << describe(list);
    const Device* tcp = findDevice(list, tcpId);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->address, "127.0.0.1:" + std::to_string(tcpPort) + " (tcp)");
  }
}

// An accepted change of the TXT record takes the device in anew and probes it again.
TEST_F(DiscoveryE2ETest, ChangedTxtRecordIsTakenIn) {
  const std::string name = "E2E Changed";
  const std::string id = serviceId(name, kTcp);
  Emulator emulator(announced(name, {"_oca._tcp"}, {"model=ACME-1"}));
  emulator.expectPublished(0, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();
  ASSERT_TRUE(discover.waitForText("🚫 Ignoring device " + name + ": model 'ACME-1'")) << discover.transcript();

  // Now a Tarn model: the change lets the device in.
  emulator.command("txt 0 model=TARN-3");
  ASSERT_TRUE(discover.waitForText("🔄 Updated device: " + name + " (" + kTcp + ")")) << discover.transcript();
  discover.waitForOutcome(id, "success");
  const std::string named = "✅ OCA device name: " + name + " for " + name;
  EXPECT_EQ(discover.count(named), 1) << discover.transcript();

  // Another key changes: the device is probed once more.
  const std::size_t from = discover.lineCount();
  emulator.command("txt 0 model=TARN-3 serial=42");
  EXPECT_TRUE(discover.waitForText("🔄 Updated device: " + name + " (" + kTcp + ")", kPatience, from))
      << discover.transcript();
  EXPECT_TRUE(discover.waitForText(named, kPatience, from)) << discover.transcript();
  const auto list = discover.waitForOutcome(id, "success");
  EXPECT_EQ(countNamed(list, name), 1) << describe(list);

  // A change to another model goes through the same check.
  const std::size_t later = discover.lineCount();
  emulator.command("txt 0 model=ACME-2");
  EXPECT_TRUE(discover.waitForText("🚫 Ignoring device " + name + ": model 'ACME-2'", kPatience, later))
      << discover.transcript();
}

// Withdrawn, the device leaves the list and its probed name and address go with it: the
// same service name announced again by a device that never answers shows none of them.
TEST_F(DiscoveryE2ETest, WithdrawnDeviceIsLostWithItsState) {
  const std::string name = "E2E Withdrawn";
  const std::string id = serviceId(name, kTcp);
  std::optional<Emulator> answering(std::in_place, announced(name, {"_oca._tcp"}, {"model=TARN-4"}));
  answering->expectPublished(0, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();
  discover.waitForOutcome(id, "success");

  answering->command("withdraw 0");
  EXPECT_TRUE(discover.waitForText("➖ Lost device: " + id + " (" + kTcp + ")")) << discover.transcript();
  discover.waitForDevices(name + " gone", [&](const auto& l) { return findDevice(l, id) == nullptr; });
  answering.reset();

  Emulator silent(announced(name, {"_oca._tcp"}, {"model=TARN-4"}, "silent"));
  silent.expectPublished(0, "_oca._tcp");
  const auto list =
      discover.waitForDevices(name + " back", [&](const auto& l) { return findDevice(l, id) != nullptr; });
  const Device* device = findDevice(list, id);
  ASSERT_NE(device, nullptr);
  // Its probe cannot end for seconds yet.
  EXPECT_EQ(device->status, "pending");
  EXPECT_EQ(device->address, kTcp);
  EXPECT_EQ(device->title, name);
}

TEST_F(DiscoveryE2ETest, DeviceThatNeverAnswersFailsAfterThreeAttempts) {
  const std::string name = "E2E Silent";
  const std::string id = serviceId(name, kTcp);
  Emulator emulator(announced(name, {"_oca._tcp"}, {"model=TARN-5"}, "silent"));
  emulator.expectPublished(0, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();

  const auto list = discover.waitForOutcome(id, "failure: timeout", kFailurePatience);
  ASSERT_TRUE(hasStatus(list, id, "failure: timeout"));
  const Device* device = findDevice(list, id);
  EXPECT_EQ(device->title, name);
  EXPECT_EQ(device->address, kTcp);
  for (const char* attempt : {"1/3", "2/3", "3/3"}) {
    EXPECT_EQ(discover.count("⚠️ Probe attempt " + std::string(attempt) + " failed for " + name + ": "), 1)
        << discover.transcript();
  }
  EXPECT_EQ(discover.count("🔄 Retrying probe for " + name + " (attempt 2/3) in 5.0 seconds"), 1);
  EXPECT_EQ(discover.count("🔄 Retrying probe for " + name + " (attempt 3/3) in 10.0 seconds"), 1);
  EXPECT_EQ(discover.count("⚠️ Device name probe failed for " + name + " after 3 attempts"), 1)
      << discover.transcript();
}

// With the daemon gone the browsers lose what they saw and wait; with it back they find
// devices again. The first emulator's Avahi client does not survive the daemon, so a
// second one announces the same name afterwards, on its own port.
TEST_F(DiscoveryE2ETest, BrowsingRecoversWhenTheDaemonComesBack) {
  const std::string name = "E2E Daemon Restart";
  const std::string id = serviceId(name, kTcp);
  Emulator before(announced(name, {"_oca._tcp"}, {"model=TARN-6"}));
  before.expectPublished(0, "_oca._tcp");
  Discover discover;
  ASSERT_TRUE(discover.started()) << discover.transcript();
  discover.waitForOutcome(id, "success");

  const std::size_t stopped = discover.lineCount();
  runRigCommand("TARN_AVAHI_STOP");
  EXPECT_TRUE(discover.waitForText("⏳ Browser [" + kTcp + "]: Waiting", kPatience, stopped)) << discover.transcript();
  discover.waitForDevices(name + " gone with the daemon", [&](const auto& l) { return findDevice(l, id) == nullptr; });

  const std::size_t restarted = discover.lineCount();
  runRigCommand("TARN_AVAHI_START");
  EXPECT_TRUE(discover.waitForText("✅ Browser [" + kTcp + "]: Ready", kPatience, restarted)) << discover.transcript();
  Emulator after(announced(name, {"_oca._tcp"}, {"model=TARN-6"}));
  after.expectPublished(0, "_oca._tcp");
  const std::string address = "127.0.0.1:" + std::to_string(after.port(0)) + " (tcp)";
  const auto list = discover.waitForDevices(name + " found again", [&](const auto& l) {
    const Device* d = findDevice(l, id);
    return d != nullptr && d->status == "success" && d->address == address;
  });
  EXPECT_EQ(countNamed(list, name), 1) << describe(list);
}

// A manual entry needs no announcement. Restarting discovery keeps it but drops what its
// probe found, and does not probe it again.
TEST_F(DiscoveryE2ETest, ManualEntryIsNamedAndOutlivesARestartWithoutItsResults) {
  const std::string name = "E2E Manual";
  Emulator emulator({"--device", name});
  const std::string port = std::to_string(emulator.port(0));
  struct Entry {
    std::string id;
    std::string label;
  };
  const std::vector<Entry> entries{{"manual:127.0.0.1:" + port + ":tcp", "127.0.0.1:" + port + " (tcp)"},
                                   {"manual:127.0.0.1:" + port + ":udp", "127.0.0.1:" + port + " (udp)"}};
  Discover discover({"--manual", "127.0.0.1:" + port + "/tcp", "--manual", "127.0.0.1:" + port + "/udp"});
  ASSERT_TRUE(discover.started()) << discover.transcript();

  for (const auto& e : entries) {
    SCOPED_TRACE(e.id);
    const auto list = discover.waitForOutcome(e.id, "success");
    const Device* device = findDevice(list, e.id);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, "127.0.0.1");
    EXPECT_EQ(device->title, name);
    EXPECT_EQ(device->address, e.label);
  }

  const std::size_t from = discover.lineCount();
  discover.signal(SIGUSR1);
  ASSERT_TRUE(discover.waitForText("🗑️ Cleared all discovered devices", kPatience, from)) << discover.transcript();
  ASSERT_TRUE(discover.waitForText("mDNS discovery started", kPatience, from)) << discover.transcript();
  const auto restarted = discover.devices();
  ASSERT_TRUE(restarted);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.id);
    const Device* device = findDevice(*restarted, e.id);
    ASSERT_NE(device, nullptr) << describe(*restarted);
    EXPECT_EQ(device->title, "127.0.0.1");
    EXPECT_EQ(device->address, e.label);
    // A probe started again would show as pending.
    EXPECT_EQ(device->status, std::nullopt);
  }
}

}  // namespace
}  // namespace tarn
