// The OCP.1 connection over an in-memory byte stream: the test plays the device, reading
// the commands the connection wrote and handing it the bytes to read. Everything runs on
// one io_context driven by the test thread, so the order of events is the test's; so is
// the keep-alive watch's time, which stands still until the test moves it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aes70/Ocp1Connection.h"
#include "platform/runtime/Task.h"
#include "tests/support/CaughtError.h"

namespace aes70 {
namespace {

using namespace std::chrono_literals;

// Limits that no test waits out, however slow the machine: a test about a time-out sets its own.
ConnectionOptions patient() {
  ConnectionOptions options;
  options.connectionTimeout = 1h;
  options.responseTimeout = 1h;
  return options;
}

class PipeConnection : public Ocp1Connection {
 public:
  explicit PipeConnection(asio::io_context& io, ConnectionOptions options = patient())
      : Ocp1Connection(options, io.get_executor()),
        changed_(io, asio::steady_timer::time_point::max()),
        ticked_(io, asio::steady_timer::time_point::max()) {}

  bool connects = true;        // false: connectDevice waits until it is cancelled
  std::size_t shortWrite = 0;  // bytes each write leaves out
  // The keep-alive interval the transport declares; any above zero makes it a datagram
  // transport, by the library's default.
  std::chrono::milliseconds heartbeat{0};

  // --- the device's side ---
  // The commands written since the last call.
  std::vector<Command> takeCommands() {
    std::vector<Command> commands;
    while (outbound_.size() >= kPduHeaderSize) {
      const PduHeader header = decodeHeader(std::span(outbound_).first(kPduHeaderSize));
      if (outbound_.size() < header.totalLength()) break;
      const Pdu pdu = decodePdu(std::span(outbound_).first(header.totalLength()));
      commands.insert(commands.end(), pdu.commands.begin(), pdu.commands.end());
      outbound_.erase(outbound_.begin(), outbound_.begin() + std::ptrdiff_t(header.totalLength()));
    }
    return commands;
  }
  void deliver(const Bytes& bytes) {
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    changed_.cancel();
  }
  void hangUp() {
    ended_ = true;
    changed_.cancel();
  }
  bool transportClosed() const { return closed_; }
  // The keep-alive PDUs written since the last call (commands are left for takeCommands).
  int takeKeepAlives() {
    int count = 0;
    std::size_t at = 0;
    Bytes rest;
    while (outbound_.size() - at >= kPduHeaderSize) {
      const PduHeader header = decodeHeader(std::span(outbound_).subspan(at, kPduHeaderSize));
      if (outbound_.size() - at < header.totalLength()) break;
      const auto whole = std::span(outbound_).subspan(at, header.totalLength());
      if (decodePdu(whole).keepAlive) {
        ++count;
      } else {
        rest.insert(rest.end(), whole.begin(), whole.end());
      }
      at += header.totalLength();
    }
    rest.insert(rest.end(), outbound_.begin() + std::ptrdiff_t(at), outbound_.end());
    outbound_ = std::move(rest);
    return count;
  }

  // --- what the transport declares ---
  std::chrono::milliseconds heartbeatInterval() const override { return heartbeat; }
  std::string connectionPrefix() const override { return "test/pipe"; }

  // --- the keep-alive watch's clock, moved by the test alone ---
  Clock::time_point now() const override { return now_; }
  Awaitable<void> sleepFor(Clock::duration duration) override {
    const auto until = now_ + duration;
    while (now_ < until) {
      co_await ticked_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await tarn::isTaskCancelled()) std::rethrow_exception(tarn::makeCancellationError());
    }
  }
  void advance(Clock::duration duration) {
    now_ += duration;
    ticked_.cancel();
  }

  // --- transport hooks ---
  Awaitable<void> connectDevice() override {
    closed_ = false;
    if (!connects) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  }
  Awaitable<void> disconnectDevice() override {
    closed_ = true;
    co_return;
  }
  Awaitable<Bytes> read(std::size_t length) override {
    while (inbound_.size() < length && !ended_) {
      co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await tarn::isTaskCancelled()) std::rethrow_exception(tarn::makeCancellationError());
    }
    const std::size_t count = std::min(length, inbound_.size());
    Bytes bytes(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(count));
    inbound_.erase(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(count));
    co_return bytes;
  }
  Awaitable<std::size_t> write(Bytes bytes) override {
    const std::size_t count = bytes.size() - std::min(shortWrite, bytes.size());
    outbound_.insert(outbound_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(count));
    co_return count;
  }

 private:
  asio::steady_timer changed_;  // cancelled whenever the device delivers or hangs up
  asio::steady_timer ticked_;   // cancelled whenever the clock moves
  Clock::time_point now_{};
  Bytes inbound_, outbound_;
  bool ended_ = false;
  bool closed_ = false;
};

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;

  std::string errorText() const { return tarn::test::whatOf(error); }
  template <class E>
  bool failedWith() const {
    return tarn::test::holds<E>(error);
  }
};

template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& io, Awaitable<T> work) {
  auto outcome = std::make_shared<Outcome<T>>();
  asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr error, T value) {
    outcome->error = error;
    if (!error) outcome->value = std::move(value);
    outcome->done = true;
  });
  return outcome;
}

Awaitable<bool> ended(Awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

// Runs `context` until `done` holds; false if it stalls first (a hang guard only).
bool runUntil(asio::io_context& context, const std::function<bool()>& done) {
  while (!done()) {
    if (context.stopped()) context.restart();  // it stops whenever it runs out of work
    if (context.run_one_for(10s) == 0) return false;
  }
  return true;
}

class ConnectionTest : public ::testing::Test {
 protected:
  bool runUntil(const std::function<bool()>& done) { return aes70::runUntil(io, done); }
  // Runs everything that is ready to run, also what that makes ready.
  void settle() {
    if (io.stopped()) io.restart();
    io.poll();
  }

  std::shared_ptr<PipeConnection> connected(ConnectionOptions options = patient()) {
    auto connection = std::make_shared<PipeConnection>(io, options);
    connect(connection);
    return connection;
  }
  bool connect(const std::shared_ptr<PipeConnection>& connection) {
    auto connect = start(io, ended(connection->connect()));
    EXPECT_TRUE(runUntil([&] { return connect->done; }));
    EXPECT_FALSE(connect->error) << connect->errorText();
    return connect->done && !connect->error;
  }

  std::shared_ptr<Outcome<Response>> ask(PipeConnection& connection, std::uint16_t methodIndex) {
    return start(io, connection.sendCommandRrq(kDeviceManagerONo, 3, methodIndex));
  }

  asio::io_context io;
};

Bytes responses(std::vector<Response> list) {
  return encodeResponses(list);
}

TEST_F(ConnectionTest, ResponsesAnsweredOutOfOrderReachTheirOwnCallers) {
  auto connection = connected();
  auto first = ask(*connection, 1), second = ask(*connection, 2), third = ask(*connection, 3);
  std::vector<Command> commands;
  ASSERT_TRUE(runUntil([&] {
    for (auto& c : connection->takeCommands()) commands.push_back(c);
    return commands.size() == 3;
  }));
  // Each answer carries the method index of the command it answers.
  auto answer = [&](const Command& c) { return Response{c.handle, 0, 1, {std::uint8_t(c.methodIndex)}}; };

  connection->deliver(responses({answer(commands[1])}));
  ASSERT_TRUE(runUntil([&] { return second->done; }));
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(third->done);
  connection->deliver(responses({answer(commands[2]), answer(commands[0])}));
  ASSERT_TRUE(runUntil([&] { return first->done && third->done; }));

  const std::pair<std::shared_ptr<Outcome<Response>>, int> outcomes[] = {{first, 1}, {second, 2}, {third, 3}};
  for (const auto& [outcome, index] : outcomes) {
    ASSERT_TRUE(outcome->value) << index << ": " << outcome->errorText();
    EXPECT_EQ(outcome->value->parameters, Bytes{std::uint8_t(index)}) << index;
  }
}

// Bytes that are no OCP.1 fail the request waiting for an answer with the codec's error
// and end the connection: later requests are refused, nothing waits for more.
TEST_F(ConnectionTest, ADeviceSpeakingSomethingElseFailsTheWaitingRequestWithAProtocolError) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const Case cases[] = {
      {"text", Bytes(http.begin(), http.end()), "bad sync byte 0x48"},
      {"unknown PDU type", {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x00}, "unknown PDU type 9"},
      {"size beyond any PDU",
       {0x3b, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x01},
       "PDU size 4294967295 above limit"},
  };
  for (const auto& c : cases) {
    auto connection = connected();
    auto request = ask(*connection, 4);
    ASSERT_TRUE(runUntil([&] { return connection->takeCommands().size() == 1; })) << c.what;
    connection->deliver(c.bytes);
    ASSERT_TRUE(runUntil([&] { return request->done; })) << c.what;
    EXPECT_TRUE(request->failedWith<ProtocolError>()) << c.what;
    EXPECT_EQ(request->errorText(), c.error) << c.what;

    auto later = ask(*connection, 4);
    ASSERT_TRUE(runUntil([&] { return later->done; })) << c.what;
    EXPECT_TRUE(later->failedWith<NotConnectedError>()) << c.what;
  }
}

TEST_F(ConnectionTest, AWaitingRequestFailsWhenTheConnectionEnds) {
  struct Case {
    const char* what;
    std::function<void(PipeConnection&)> end;
    std::string error;
  };
  const Case cases[] = {
      {"the device hangs up", [](PipeConnection& c) { c.hangUp(); }, "Not connected"},
      {"the device hangs up inside a header",
       [](PipeConnection& c) {
         c.deliver({0x3b, 0x00, 0x01});
         c.hangUp();
       },
       "Short PDU header"},
      {"the caller disconnects", [this](PipeConnection& c) { start(io, ended(c.disconnect())); }, "Not connected"},
  };
  for (const auto& c : cases) {
    auto connection = connected();
    auto request = ask(*connection, 4);
    ASSERT_TRUE(runUntil([&] { return connection->takeCommands().size() == 1; })) << c.what;
    c.end(*connection);
    ASSERT_TRUE(runUntil([&] { return request->done; })) << c.what;
    EXPECT_EQ(request->errorText(), c.error) << c.what;
  }
}

TEST_F(ConnectionTest, RequestsOutsideAConnectionAndSecondConnectsAreRefused) {
  auto connection = std::make_shared<PipeConnection>(io);
  auto early = ask(*connection, 4);
  ASSERT_TRUE(runUntil([&] { return early->done; }));
  EXPECT_TRUE(early->failedWith<NotConnectedError>());

  connection = connected();
  auto again = start(io, ended(connection->connect()));
  ASSERT_TRUE(runUntil([&] { return again->done; }));
  EXPECT_TRUE(again->failedWith<AlreadyConnectedError>());

  auto disconnect = start(io, ended(connection->disconnect()));
  ASSERT_TRUE(runUntil([&] { return disconnect->done; }));
  EXPECT_TRUE(connection->transportClosed());
  auto late = ask(*connection, 4);
  ASSERT_TRUE(runUntil([&] { return late->done; }));
  EXPECT_TRUE(late->failedWith<NotConnectedError>());
}

TEST_F(ConnectionTest, TheTimeoutsEndAConnectAndARequestThatGetNoAnswer) {
  ConnectionOptions impatient = patient();
  impatient.connectionTimeout = 1ms;
  auto stuck = std::make_shared<PipeConnection>(io, impatient);
  stuck->connects = false;
  auto connect = start(io, ended(stuck->connect()));
  ASSERT_TRUE(runUntil([&] { return connect->done; }));
  EXPECT_TRUE(connect->failedWith<ConnectionTimedOutError>()) << connect->errorText();

  ConnectionOptions options = patient();
  options.responseTimeout = 1ms;
  auto quiet = connected(options);
  auto request = ask(*quiet, 4);
  ASSERT_TRUE(runUntil([&] { return request->done; }));
  EXPECT_TRUE(request->failedWith<ResponseTimedOutError>()) << request->errorText();
  // A late answer to the request that gave up is dropped; the connection goes on.
  const auto commands = quiet->takeCommands();
  ASSERT_EQ(commands.size(), 1u);
  quiet->deliver(responses({{commands[0].handle, 0, 0, {}}}));
  settle();
  auto next = ask(*quiet, 4);
  ASSERT_TRUE(runUntil([&] { return next->done; }));
  EXPECT_TRUE(next->failedWith<ResponseTimedOutError>()) << next->errorText();
}

TEST_F(ConnectionTest, AWriteThatTakesLessThanThePduFailsTheRequest) {
  auto connection = connected();
  connection->shortWrite = 1;
  auto request = ask(*connection, 4);
  ASSERT_TRUE(runUntil([&] { return request->done; }));
  EXPECT_TRUE(request->failedWith<PduSendingFailedError>()) << request->errorText();
}

TEST_F(ConnectionTest, TheDeviceNamePropertyReportsTheValueOrTheDevicesStatus) {
  struct Case {
    const char* what;
    Response answer;  // handle filled in
    std::optional<std::string> name;
    std::string error;
  };
  Bytes stageLeft;
  appendString(stageLeft, "Stage Left");
  const Case cases[] = {
      {"a name", {0, 0, 1, stageLeft}, "Stage Left", ""},
      {"a status", {0, 2, 0, {}}, std::nullopt, "Device returned status DeviceError (2)"},
  };
  for (const auto& c : cases) {
    auto connection = connected();
    auto& property = connection->deviceManager().deviceName;
    auto request = start(io, property.requestValue());
    std::vector<Command> commands;
    ASSERT_TRUE(runUntil([&] { return !(commands = connection->takeCommands()).empty(); })) << c.what;
    ASSERT_EQ(commands.size(), 1u) << c.what;
    EXPECT_EQ(commands[0].targetONo, OcaDeviceManager::objectNumber) << c.what;
    EXPECT_EQ(commands[0].methodLevel, DeviceNameProperty::getterLevel) << c.what;
    EXPECT_EQ(commands[0].methodIndex, DeviceNameProperty::getterIndex) << c.what;
    Response answer = c.answer;
    answer.handle = commands[0].handle;
    connection->deliver(responses({answer}));
    ASSERT_TRUE(runUntil([&] { return request->done; })) << c.what;

    const PropertyState state = property.currentState();
    if (c.name) {
      EXPECT_EQ(request->value, PropertyValue(*c.name)) << c.what;
      ASSERT_NE(state.valueIf(), nullptr) << c.what;
      EXPECT_EQ(*state.valueIf(), PropertyValue(*c.name)) << c.what;
    } else {
      EXPECT_EQ(request->errorText(), c.error) << c.what;
      EXPECT_TRUE(request->failedWith<StatusError>()) << c.what;
      EXPECT_TRUE(state.errorIf()) << c.what;
    }
  }
}

// A stream of the property's states gives the current state, then ends with the connection.
TEST_F(ConnectionTest, ThePropertysStatesEndWhenTheConnectionCloses) {
  auto connection = connected();
  auto& property = connection->deviceManager().deviceName;
  auto states = property.states();
  auto first = start(io, states.next());
  settle();
  EXPECT_FALSE(first->done);  // nothing is known yet

  auto request = start(io, property.requestValue());
  std::vector<Command> commands;
  ASSERT_TRUE(runUntil([&] { return !(commands = connection->takeCommands()).empty(); }));
  connection->deliver(responses({{commands[0].handle, 0, 0, {0x01}}}));
  ASSERT_TRUE(runUntil([&] { return first->done && request->done; }));
  ASSERT_TRUE(first->value && *first->value);
  ASSERT_NE((*first->value)->valueIf(), nullptr);
  EXPECT_EQ(*(*first->value)->valueIf(), PropertyValue(Bytes{0x01}));  // no string: the raw bytes

  auto last = start(io, states.next());
  start(io, ended(connection->disconnect()));
  ASSERT_TRUE(runUntil([&] { return last->done; }));
  ASSERT_TRUE(last->value);
  EXPECT_FALSE(last->value->has_value());
}

// The connection may go away on another thread while a stream is just starting to wait:
// the stream ends all the same.
TEST_F(ConnectionTest, AStreamEndsWhenThePropertyClosesOnAnotherThread) {
  auto connection = connected();
  auto work = asio::make_work_guard(io);
  std::thread actor([&] { io.run(); });
  constexpr int rounds = 20000;
  int ended = 0;
  for (int i = 0; i < rounds; ++i) {
    DeviceNameProperty property(*connection);
    auto states = property.states();
    std::promise<bool> outcome;
    asio::co_spawn(io, states.next(), [&](std::exception_ptr error, std::optional<PropertyState> state) {
      outcome.set_value(!error && !state);
    });
    // Close at a different moment of the stream's start each round.
    const auto closeAt = std::chrono::steady_clock::now() + std::chrono::nanoseconds(i % 400 * 25);
    while (std::chrono::steady_clock::now() < closeAt) {
    }
    property.close();
    auto result = outcome.get_future();
    if (result.wait_for(10s) != std::future_status::ready) break;  // a lost wake-up
    ended += result.get() ? 1 : 0;
  }
  EXPECT_EQ(ended, rounds);
  work.reset();
  io.stop();
  actor.join();
}

// What the transport declares decides how the library connects. A stream transport (no
// keep-alive interval) is connected once its transport call returns, and no keep-alive
// goes either way. A transport with a keep-alive interval is a datagram one by default:
// the library announces its interval, and the connection stands only once the device has
// sent something back; a device that sends nothing fails the connect with the timeout.
TEST_F(ConnectionTest, ADatagramTransportIsConnectedByTheDevicesFirstMessage) {
  auto stream = connected();
  EXPECT_FALSE(stream->isDatagramTransport());
  EXPECT_EQ(stream->connectionState(), ConnectionState::connected);
  settle();
  EXPECT_EQ(stream->takeKeepAlives(), 0);

  auto datagram = std::make_shared<PipeConnection>(io);  // the device's answer, not the timeout, decides
  datagram->heartbeat = 1h;
  EXPECT_TRUE(datagram->isDatagramTransport());
  auto connect = start(io, ended(datagram->connect()));
  ASSERT_TRUE(runUntil([&] { return datagram->takeKeepAlives() == 1; }));
  settle();
  EXPECT_FALSE(connect->done);
  EXPECT_EQ(datagram->connectionState(), ConnectionState::connecting);
  datagram->deliver(encodeKeepAliveSeconds(1));
  ASSERT_TRUE(runUntil([&] { return connect->done; }));
  EXPECT_FALSE(connect->error) << connect->errorText();
  EXPECT_EQ(datagram->connectionState(), ConnectionState::connected);

  ConnectionOptions impatient = patient();
  impatient.connectionTimeout = 1ms;
  auto silent = std::make_shared<PipeConnection>(io, impatient);
  silent->heartbeat = 1ms;
  auto refused = start(io, ended(silent->connect()));
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  EXPECT_TRUE(refused->failedWith<ConnectionTimedOutError>()) << refused->errorText();
  EXPECT_EQ(silent->connectionState(), ConnectionState::timedOut);
  EXPECT_TRUE(silent->transportClosed());
}

// While connected with a keep-alive interval, the library sends one keep-alive in each
// interval in which the device hears nothing else, and counts a device that has sent
// nothing for more than three intervals as gone: what waits fails, and nothing more goes
// out. Anything from the device starts the count again.
TEST_F(ConnectionTest, KeepAlivesGoOutEachIntervalAndADeviceQuietForMoreThanThreeIsGone) {
  auto connection = std::make_shared<PipeConnection>(io);
  connection->heartbeat = 1s;
  auto connect = start(io, ended(connection->connect()));
  ASSERT_TRUE(runUntil([&] { return connection->takeKeepAlives() == 1; }));  // the connect's announcement
  connection->deliver(encodeKeepAliveSeconds(1));
  ASSERT_TRUE(runUntil([&] { return connect->done; }));
  ASSERT_FALSE(connect->error) << connect->errorText();
  settle();
  EXPECT_EQ(connection->takeKeepAlives(), 1);  // the watch's first

  auto request = ask(*connection, 4);
  settle();
  ASSERT_EQ(connection->takeCommands().size(), 1u);
  // Each quiet interval: one keep-alive, and the device still counts as there.
  const auto quietIntervals = [&](int count, const char* when) {
    for (int interval = 1; interval <= count; ++interval) {
      connection->advance(1s);
      settle();
      EXPECT_EQ(connection->takeKeepAlives(), 1) << when << ", interval " << interval;
      EXPECT_EQ(connection->connectionState(), ConnectionState::connected) << when << ", interval " << interval;
      EXPECT_FALSE(request->done) << when << ", interval " << interval;
    }
  };
  quietIntervals(3, "after connecting");
  connection->deliver(encodeKeepAliveSeconds(1));
  settle();
  quietIntervals(3, "after the device's keep-alive");

  connection->advance(1s);
  settle();
  ASSERT_TRUE(request->done);
  EXPECT_TRUE(request->failedWith<NotConnectedError>()) << request->errorText();
  EXPECT_EQ(connection->connectionState(), ConnectionState::notConnected);
  connection->advance(1s);
  settle();
  EXPECT_EQ(connection->takeKeepAlives(), 0);
}

// A request keeps its connection while it waits. Here the owner lets go while a request
// waits for its answer, and the executor then ends with both the request and the receive
// loop still suspended: their clean-up finds the connection whole, and the connection goes
// with the last of them. The cases suspend the two in either order (the device's first
// byte wakes the receive loop, which then waits again).
TEST_F(ConnectionTest, ARequestStillWaitingWhenItsExecutorEndsOutlivesTheLastOwner) {
  for (const bool receiveLoopWaitsLast : {false, true}) {
    std::weak_ptr<PipeConnection> left;
    std::shared_ptr<Outcome<Response>> request;
    {
      asio::io_context context;
      auto connection = std::make_shared<PipeConnection>(context);
      auto connect = start(context, ended(connection->connect()));
      ASSERT_TRUE(aes70::runUntil(context, [&] { return connect->done; }));
      ASSERT_FALSE(connect->error) << connect->errorText();
      request = start(context, connection->sendCommandRrq(kDeviceManagerONo, 3, 4));
      ASSERT_TRUE(aes70::runUntil(context, [&] { return connection->takeCommands().size() == 1; }));
      if (receiveLoopWaitsLast) {
        connection->deliver({0x3b});
        context.poll();
      }
      left = connection;
      connection.reset();
    }
    EXPECT_TRUE(left.expired()) << receiveLoopWaitsLast;
    EXPECT_FALSE(request->done) << receiveLoopWaitsLast;
  }
}

}  // namespace
}  // namespace aes70
