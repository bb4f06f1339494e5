// The server manager with real servers on the real port range. The ports 8080...8180 are
// the machine's: this runs only inside a network namespace of its own (with-avahi.sh).

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "platform/runtime/BackgroundPool.h"
#include "tests/LocalAPIServer/APIServerManagerAccess.h"
#include "tests/LocalAPIServer/RegistryOnRig.h"
#include "tests/http/RawClient.h"
#include "tests/support/TempDirectory.h"

namespace tarn::test {
namespace {

using tcp = boost::asio::ip::tcp;
using Lines = std::vector<std::string>;

struct Reply {
  int status = 0;
  std::string body;
};

// One GET over a fresh connection; status 0 when nothing answers.
Reply get(std::uint16_t port, const std::string& path) {
  std::optional<std::string> response;
  try {
    http::testing::RawClient client(port);
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    response = client.readUntilClosed();
  } catch (const std::exception&) {
    return {};
  }
  Reply reply;
  if (!response || response->rfind("HTTP/1.1 ", 0) != 0) return reply;
  reply.status = std::atoi(response->c_str() + 9);
  if (const auto end = response->find("\r\n\r\n"); end != std::string::npos) reply.body = response->substr(end + 4);
  return reply;
}

// Listening sockets that make ports busy.
struct BusyPorts {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  void take(std::uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    acceptor->open(tcp::v6());
    acceptor->set_option(asio::ip::v6_only(false));
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind({tcp::v6(), port});
    acceptor->listen();
    acceptors.push_back(std::move(acceptor));
  }
};

// Whether a client running on its own thread has finished; its results are read only
// through the future, which orders them after the thread's writes.
template <typename T>
bool finished(const std::future<T>& client) {
  return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

template <class Rig>
class ServerManagerTest : public RegistryOnRig<Rig> {
 protected:
  // The longest wait of a case: a port search through all 101 ports and the start's wait
  // for a listening server (APIServerManager's own 5 s) end within a few of the rig's turns.
  static constexpr int patientTurns = 6;

  void SetUp() override {
    if (!std::getenv("TARN_NETNS")) GTEST_SKIP() << "needs a network namespace of its own";
    RegistryOnRig<Rig>::SetUp();
    assets = makeTempDirectory("tarn-manager-test-");
    std::filesystem::create_directories(assets / "assets");
    std::ofstream(assets / "assets" / "index.html") << "<html>workspace</html>";
    manager = APIServerManager::create(this->mainExecutor(), assets);
    manager->mdnsDiscovery = this->registry;
  }
  void TearDown() override {
    if (assets.empty()) return RegistryOnRig<Rig>::TearDown();
    manager.reset();
    // A released manager's server is stopped from the background pool, and its task logs
    // how the server ended: that work runs out here, not inside the next case's log.
    auto joined = std::async(std::launch::async, [] {
      return joinBackgroundPool(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    runUntil([&] { return finished(joined); });
    std::filesystem::remove_all(assets);
    RegistryOnRig<Rig>::TearDown();
  }

  void pinPorts(std::vector<std::uint16_t> ports) {
    manager->configureServer = [ports](LocalAPIServer& server) { server.portOrder = [ports] { return ports; }; };
  }
  bool runUntil(const std::function<bool()>& done) { return RegistryOnRig<Rig>::runUntil(done, patientTurns); }
  // Runs `op` on the main actor to its end.
  void await(Awaitable<void> op) { RegistryOnRig<Rig>::await(std::move(op), this->mainExecutor(), patientTurns); }
  bool isServerRunning() const { return APIServerManagerAccess::isServerRunning(*manager); }
  const std::optional<std::string>& serverURL() const { return *manager->serverURL; }
  std::uint16_t publishedPort() const { return static_cast<std::uint16_t>(std::stoi(serverURL().value().substr(17))); }
  Lines logLines() const { return this->log.lines(); }

  std::filesystem::path assets;
  std::shared_ptr<APIServerManager> manager;
};
TYPED_TEST_SUITE(ServerManagerTest, Rigs, RigNames);

TYPED_TEST(ServerManagerTest, AFreePortIsServedAndPublished) {
  this->await(this->manager->startServer());
  ASSERT_TRUE(this->serverURL().has_value());
  const std::string& url = *this->serverURL();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  const std::uint16_t port = this->publishedPort();
  EXPECT_GE(port, 8080);
  EXPECT_LE(port, 8180);
  EXPECT_TRUE(this->isServerRunning());
  const Lines lines = this->logLines();
  for (const std::string& line :
       std::vector<std::string>{"🔵 Starting server initialization...", "🔵 Waiting for server to listen...",
                                "🔵 Server is listening!", "✅ Server ready at " + url}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }

  // The routes answer over the network, off the main actor except where they need it.
  auto client = std::async(std::launch::async, [port] {
    return std::array{get(port, "/api/data"), get(port, "/API/Devices?x=1"), get(port, "/")};
  });
  ASSERT_TRUE(this->runUntil([&] { return finished(client); }));
  const auto [data, devices, page] = client.get();
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body, R"({"tcp":[],"totalTCP":0,"totalUDP":0,"udp":[]})");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>workspace</html>");

  // A second start is skipped; an activation while serving restarts discovery only.
  this->log.clear();
  this->await(this->manager->startServer());
  EXPECT_EQ(this->logLines(), Lines{"⚠️ Server already running, skipping start"});
  this->log.clear();
  this->await(this->manager->checkServerStatus());
  EXPECT_TRUE(contains(this->logLines(), "✅ Server still running, no action needed"));
  EXPECT_TRUE(contains(this->logLines(), "🛑 Stopping mDNS discovery...") ||
              contains(this->logLines(), "🔍 Starting mDNS service discovery..."));
  EXPECT_EQ(*this->serverURL(), url);
}

TYPED_TEST(ServerManagerTest, AnActivationDuringAStartLeavesTheStartAlone) {
  bool started = false;
  asio::co_spawn(this->mainExecutor(), this->manager->startServer(), [&](std::exception_ptr) { started = true; });
  this->await(this->manager->checkServerStatus());
  EXPECT_TRUE(contains(this->logLines(), "✅ Server still running, no action needed"));
  ASSERT_TRUE(this->runUntil([&] { return started; }));
  EXPECT_TRUE(this->serverURL().has_value());
  const Lines lines = this->logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "🔵 Starting server initialization..."), 1);
}

TYPED_TEST(ServerManagerTest, ABusyPortIsSkippedAndTheListeningOnePublished) {
  BusyPorts busy;
  busy.take(8080);
  this->pinPorts({8080, 8081});
  this->await(this->manager->startServer());
  ASSERT_TRUE(this->serverURL().has_value());
  EXPECT_EQ(*this->serverURL(), "http://127.0.0.1:8081");
  const Lines lines = this->logLines();
  // The error's message alone, without Boost's code and source location.
  EXPECT_TRUE(contains(lines, "⚠️ Port 8080 unavailable: Address already in use"));
}

TYPED_TEST(ServerManagerTest, AllPortsBusyStopsTheServerUntilTheNextActivation) {
  BusyPorts busy;
  for (unsigned p = 8080; p <= 8180; ++p) busy.take(static_cast<std::uint16_t>(p));
  this->await(this->manager->startServer());
  ASSERT_TRUE(this->runUntil([&] { return !this->isServerRunning(); }));
  EXPECT_FALSE(this->serverURL().has_value());
  const Lines lines = this->logLines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("⚠️ Port ", 0) == 0; }),
      101);
  EXPECT_TRUE(contains(lines,
                       "❌ Background server error: No available ports in range 8080...8180. Last error: Address "
                       "already in use"));
  EXPECT_TRUE(contains(lines, "❌ Server failed to start: Task timed out before completion. Timeout: 5.0 seconds."));
  EXPECT_TRUE(contains(lines, "❌ Error type: TimeoutError"));

  // The next activation starts a fresh search, which now finds a port.
  busy.acceptors.clear();
  this->log.clear();
  this->await(this->manager->checkServerStatus());
  EXPECT_TRUE(contains(this->logLines(), "🔄 Server not running, restarting..."));
  EXPECT_TRUE(this->serverURL().has_value());
}

TYPED_TEST(ServerManagerTest, NoRegistryNoServerAndReleaseStopsServing) {
  this->manager->mdnsDiscovery.reset();
  this->await(this->manager->startServer());
  EXPECT_EQ(this->logLines(), Lines{"❌ Cannot start server without mDNS discovery"});
  EXPECT_FALSE(this->isServerRunning());

  this->manager->mdnsDiscovery = this->registry;
  this->await(this->manager->startServer());
  const std::uint16_t port = this->publishedPort();
  this->manager.reset();
  // Asks until nothing answers any more (or it gives up, which only a server that never
  // stops makes it do) and returns the last reply.
  auto client = std::async(std::launch::async, [port] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Reply reply;
    while ((reply = get(port, "/api/data")).status != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reply;
  });
  this->runUntil([&] { return finished(client); });
  EXPECT_EQ(client.get().status, 0);
}

}  // namespace
}  // namespace tarn::test
