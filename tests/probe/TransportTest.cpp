// The TCP transport's hooks, driven directly against a scripted loopback peer.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "TarnManager/probe/Ocp1BonjourTCPConnection.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"
#include "tests/probe/ScriptedPeer.h"
#include "tests/support/EmulatorProcess.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

using test::ScriptedPeer;

template <class T>
struct Result {
  std::optional<T> value;
  std::exception_ptr error;
  bool is(const char* text) const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string(e.what()) == text;
    }
    return false;
  }
};

// Runs `body` on the connection actor, as the library would, and waits for it.
template <class T>
Result<T> onActor(std::function<Awaitable<T>()> body) {
  Result<T> result;
  std::atomic<bool> done{false};
  asio::co_spawn(aes70::Ocp1Connection::connectionActor(), body(), [&](std::exception_ptr e, T value) {
    result.error = e;
    if (!e) result.value = std::move(value);
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
  return result;
}

std::shared_ptr<Ocp1BonjourTCPConnection> connectionTo(std::uint16_t port) {
  return std::make_shared<Ocp1BonjourTCPConnection>(Endpoint::hostPort(Host::parse("127.0.0.1"), port),
                                                    aes70::ConnectionOptions{});
}

TEST(TransportTest, ReadsExactLengthsAcrossBackToBackPdusAndReportsTheEnd) {
  const aes70::Bytes keepAlive = aes70::encodeKeepAliveSeconds(5);  // 12 bytes
  aes70::Bytes script = keepAlive;
  script.insert(script.end(), keepAlive.begin(), keepAlive.end());
  script.insert(script.end(), {0x3b, 0x00, 0x01, 0x00});  // 4 bytes of a third PDU, then the end
  ScriptedPeer peer(script, true);
  auto connection = connectionTo(peer.port());

  ASSERT_FALSE(onActor<int>([&]() -> Awaitable<int> {
                 co_await connection->connectDevice();
                 co_return 0;
               }).error);
  EXPECT_EQ(connection->connectedAddressLabel("tcp"), "127.0.0.1:" + std::to_string(peer.port()) + " (tcp)");
  auto read = [&](std::size_t n) { return onActor<aes70::Bytes>([&, n]() { return connection->read(n); }); };
  for (int pdu = 0; pdu < 2; ++pdu) {
    const auto header = read(10);
    ASSERT_TRUE(header.value);
    EXPECT_EQ(*header.value, aes70::Bytes(keepAlive.begin(), keepAlive.begin() + 10));
    const auto rest = read(keepAlive.size() - 10);
    ASSERT_TRUE(rest.value);
    EXPECT_EQ(*rest.value, aes70::Bytes(keepAlive.begin() + 10, keepAlive.end()));
  }
  const auto partial = read(10);
  ASSERT_TRUE(partial.value);
  EXPECT_EQ(partial.value->size(), 4u);  // what there was, with the end of the stream
  EXPECT_TRUE(read(10).is("Not connected"));

  const auto written = onActor<std::size_t>([&]() { return connection->write(aes70::Bytes(30, 0x3b)); });
  EXPECT_EQ(written.value, 30u);
  onActor<int>([&]() -> Awaitable<int> {
    co_await connection->disconnectDevice();
    co_return 0;
  });
  EXPECT_TRUE(read(10).is("Not connected"));
  EXPECT_EQ(connection->connectedAddressLabel("tcp"), "127.0.0.1:" + std::to_string(peer.port()) + " (tcp)");
}

TEST(TransportTest, ReadAndWriteBeforeConnectingFailWithoutTouchingTheNetwork) {
  auto connection = connectionTo(9);
  EXPECT_TRUE(onActor<aes70::Bytes>([&]() { return connection->read(10); }).is("Not connected"));
  EXPECT_TRUE(onActor<std::size_t>([&]() { return connection->write({1, 2, 3}); }).is("Not connected"));
}

TEST(TransportTest, AnUnreachablePeerTimesOutAndADisconnectEndsAPendingConnect) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto waiting = connectionTo(port);
  const auto timedOut = onActor<int>([&]() -> Awaitable<int> {
    co_await waiting->connectDevice();
    co_return 0;
  });
  EXPECT_TRUE(timedOut.is("Connection timed out"));

  auto interrupted = connectionTo(port);
  std::promise<void> attempting;
  auto attempt = asio::co_spawn(
      aes70::Ocp1Connection::connectionActor(),
      [&]() -> Awaitable<void> {
        // The attempt starts in this same turn of the actor, which runs the disconnect only
        // once the attempt waits for the network.
        attempting.set_value();
        co_await interrupted->connectDevice();
      },
      asio::use_future);
  attempting.get_future().wait();
  onActor<int>([&]() -> Awaitable<int> {
    co_await interrupted->disconnectDevice();
    co_return 0;
  });
  std::exception_ptr error;
  try {
    attempt.get();
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_TRUE((Result<int>{std::nullopt, error}.is("Not connected")));
}

// The socket's callbacks run on the executor given at creation but never inside the call
// that asked for them, even with the data already there and that executor's thread calling.
TEST(TransportTest, SocketCallbacksNeverRunInsideTheCallThatAskedForThem) {
  ScriptedPeer peer(aes70::encodeKeepAliveSeconds(5), false);
  asio::io_context io(1);
  auto connection = TCPConnection::create(Endpoint::hostPort(Host::parse("127.0.0.1"), peer.port()), io.get_executor());
  std::vector<std::string> events;
  connection->setStateUpdateHandler([&](TCPConnection::StateUpdate update) {
    if (update.state != TCPConnection::State::ready) return;
    connection->setStateUpdateHandler(nullptr);
    // Let the peer's bytes arrive, so that the receive could complete at once.
    std::this_thread::sleep_for(50ms);
    connection->receive(4, 4, [&](TCPConnection::Bytes content, bool, std::optional<NetworkError>) {
      events.push_back("received " + std::to_string(content.size()));
      connection->send({1, 2, 3}, [&](std::optional<NetworkError> error) {
        events.push_back(error ? "send failed" : "sent");
        connection->cancel();
      });
      events.push_back("send returned");
    });
    events.push_back("receive returned");
  });
  connection->start();
  io.run_for(10s);  // a hang guard only
  EXPECT_EQ(events, (std::vector<std::string>{"receive returned", "received 4", "send returned", "sent"}));
}

// Notes every transport hook, and every resumption inside one, that runs off the thread
// that runs `io`, the connection's actor.
class CheckedConnection : public Ocp1BonjourTCPConnection {
 public:
  CheckedConnection(std::uint16_t port, asio::io_context& io)
      : Ocp1BonjourTCPConnection(Endpoint::hostPort(Host::parse("127.0.0.1"), port), patientOptions(), {},
                                 io.get_executor()),
        io_(io) {}

  // Limits that a slow machine does not reach: the test is about where the work runs.
  static aes70::ConnectionOptions patientOptions() {
    aes70::ConnectionOptions options;
    options.connectionTimeout = 1h;
    options.responseTimeout = 1h;
    return options;
  }

  Awaitable<void> connectDevice() override {
    note("connectDevice");
    co_await Ocp1BonjourTCPConnection::connectDevice();
    note("connectDevice resumed");
  }
  Awaitable<void> disconnectDevice() override {
    note("disconnectDevice");
    co_await Ocp1BonjourTCPConnection::disconnectDevice();
  }
  Awaitable<aes70::Bytes> read(std::size_t length) override {
    note("read");
    aes70::Bytes bytes = co_await Ocp1BonjourTCPConnection::read(length);
    note("read resumed");
    co_return bytes;
  }
  Awaitable<std::size_t> write(aes70::Bytes bytes) override {
    note("write");
    const std::size_t count = co_await Ocp1BonjourTCPConnection::write(std::move(bytes));
    note("write resumed");
    co_return count;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> offThread() const {
    std::lock_guard lock(mutex_);
    return offThread_;
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
    if (!io_.get_executor().running_in_this_thread()) offThread_.push_back(what);
  }

  asio::io_context& io_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_, offThread_;
};

// A connection made with an actor of its own connects, asks, reads the answer and
// disconnects there: none of it hops to the shared connection actor or the pool.
TEST(TransportTest, AConnectionGivenAnActorDoesAllItsWorkOnIt) {
  test::EmulatorProcess emulator({"--device", "Stage Left"});
  const auto device = emulator.waitReady().at(0);
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread actorThread([&] { io.run(); });
  auto connection = std::make_shared<CheckedConnection>(device.port, io);

  auto outcome = asio::co_spawn(
      io,
      [connection]() -> Awaitable<aes70::PropertyValue> {
        co_await connection->connect();
        aes70::PropertyValue name = co_await connection->deviceManager().deviceName.requestValue();
        co_await connection->disconnect();
        co_return name;
      },
      asio::use_future);
  const bool ended = outcome.wait_for(60s) == std::future_status::ready;  // a hang guard only
  guard.reset();
  if (!ended) io.stop();
  actorThread.join();
  ASSERT_TRUE(ended);

  EXPECT_EQ(std::get<std::string>(outcome.get()), "Stage Left");
  const auto calls = connection->calls();
  for (const char* hook : {"connectDevice resumed", "write resumed", "read resumed", "disconnectDevice"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), hook), calls.end()) << hook;
  }
  EXPECT_EQ(connection->offThread(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarn
