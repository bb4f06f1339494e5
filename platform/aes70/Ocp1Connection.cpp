#include "Ocp1Connection.h"

#include <boost/asio/as_tuple.hpp>

#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"

namespace aes70 {

using namespace std::chrono_literals;

struct Ocp1Connection::PendingRequest {
  explicit PendingRequest(Executor executor) : wakeUp(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wakeUp;
  std::optional<Response> response;
  std::exception_ptr error;
};

StatusError::StatusError(std::uint8_t status)
    : Ocp1Error("Device returned status " + std::string(statusName(status)) + " (" + std::to_string(status) + ")"),
      status_(status) {}

Executor Ocp1Connection::connectionActor() {
  static Executor actor = asio::make_strand(tarn::backgroundPool().get_executor());
  return actor;
}

Ocp1Connection::Ocp1Connection(ConnectionOptions options, Executor actor)
    : options_(std::move(options)), actor_(std::move(actor)), deviceManager_(*this) {}

Ocp1Connection::~Ocp1Connection() = default;

Awaitable<void> Ocp1Connection::sleepFor(Clock::duration duration) {
  co_await tarn::sleepFor(duration);
}

Awaitable<void> Ocp1Connection::connect() {
  co_await tarn::awaitOn(actor_, connectOnActor());
}

Awaitable<void> Ocp1Connection::disconnect() {
  co_await tarn::awaitOn(actor_, disconnectOnActor());
}

Awaitable<Response> Ocp1Connection::sendCommandRrq(std::uint32_t targetONo, std::uint16_t methodLevel,
                                                   std::uint16_t methodIndex, std::uint8_t parameterCount,
                                                   Bytes parameters) {
  Command command{0, targetONo, methodLevel, methodIndex, parameterCount, std::move(parameters)};
  co_return co_await tarn::awaitOn(actor_, sendOnActor(std::move(command)));
}

Awaitable<void> Ocp1Connection::connectOnActor() {
  if (state_ == ConnectionState::connected || state_ == ConnectionState::connecting ||
      state_ == ConnectionState::reconnecting) {
    throw AlreadyConnectedError();
  }
  state_ = ConnectionState::connecting;
  const std::uint64_t session = ++session_;
  try {
    if (!isDatagramTransport()) {
      // The transport call is raced against the connection timeout; the race ends only
      // when the call has ended too, so a transport that ignores cancellation is awaited.
      co_await tarn::withTimeout<void>(options_.connectionTimeout, connectDevice(),
                                       [] { return std::make_exception_ptr(ConnectionTimedOutError()); });
    } else {
      co_await connectDevice();
    }
  } catch (const NotConnectedError&) {
    if (session_ == session) state_ = ConnectionState::notConnected;
    throw;
  } catch (const ConnectionTimedOutError&) {
    if (session_ == session) state_ = ConnectionState::timedOut;
    throw;
  } catch (...) {
    if (session_ == session) state_ = ConnectionState::failed;
    throw;
  }
  if (session_ != session) throw NotConnectedError();  // disconnected meanwhile

  lastMessageReceived_ = now();
  firstMessageSeen_ = false;
  spawnSessionLoop(&Ocp1Connection::receiveLoop);

  if (isDatagramTransport()) {
    // A datagram peer shows it is there only by answering: wait for its first message.
    firstMessage_ = std::make_shared<asio::steady_timer>(actor_, asio::steady_timer::time_point::max());
    auto firstMessage = firstMessage_;
    co_await sendPdu(encodeKeepAliveMilliseconds(static_cast<std::uint32_t>(heartbeatInterval().count())));
    const auto limit =
        std::max<std::chrono::steady_clock::duration>(options_.connectionTimeout, 2 * heartbeatInterval());
    asio::steady_timer deadline(actor_, limit);
    deadline.async_wait([firstMessage](boost::system::error_code ec) {
      if (!ec) firstMessage->cancel();
    });
    // The answer may already be in (cancelling a timer that nobody waits on wakes nobody).
    if (!firstMessageSeen_) co_await firstMessage->async_wait(asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    firstMessage_.reset();
    if (session_ != session) throw NotConnectedError();
    if (!firstMessageSeen_ && state_ != ConnectionState::connected) {
      endSession(tarn::makeError<ConnectionTimedOutError>());
      state_ = ConnectionState::timedOut;
      co_await disconnectDevice();
      throw ConnectionTimedOutError();
    }
  }
  state_ = ConnectionState::connected;
  if (heartbeatInterval() > 0ms) spawnSessionLoop(&Ocp1Connection::keepAliveLoop);
}

void Ocp1Connection::spawnSessionLoop(Awaitable<void> (Ocp1Connection::*loop)()) {
  auto stop = std::make_shared<asio::cancellation_signal>();
  sessionStops_.push_back(stop);
  // The lambda lives as long as the spawned coroutine, and with it the signal.
  asio::co_spawn(
      actor_, [self = shared_from_this(), stop, loop]() { return ((*self).*loop)(); },
      asio::bind_cancellation_slot(stop->slot(), asio::detached));
}

Awaitable<void> Ocp1Connection::disconnectOnActor() {
  ++session_;
  state_ = ConnectionState::notConnected;
  endSession(tarn::makeError<NotConnectedError>());
  deviceManager_.deviceName.close();
  co_await disconnectDevice();
}

// Stops the receive and keep-alive loops and fails every request still waiting.
void Ocp1Connection::endSession(std::exception_ptr error) {
  for (auto& stop : std::exchange(sessionStops_, {})) stop->emit(asio::cancellation_type::terminal);
  if (firstMessage_) firstMessage_->cancel();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [handle, request] : pending) {
    request->error = error;
    request->wakeUp.cancel();
  }
}

Awaitable<void> Ocp1Connection::sendPdu(Bytes pdu) {
  const std::size_t size = pdu.size();
  const std::size_t written = co_await write(std::move(pdu));
  if (written != size) throw PduSendingFailedError();
  lastMessageSent_ = now();
}

Awaitable<Response> Ocp1Connection::sendOnActor(Command command) {
  if (state_ != ConnectionState::connected) throw NotConnectedError();
  // Held to the end, as the session loops hold it: the request's clean-up below touches the
  // connection, also when the executor ends with the request still waiting.
  auto self = shared_from_this();
  command.handle = nextHandle_++;
  if (nextHandle_ == 0) nextHandle_ = 1;
  const std::uint32_t handle = command.handle;
  auto request = std::make_shared<PendingRequest>(actor_);
  request->wakeUp.expires_after(options_.responseTimeout);
  pending_[handle] = request;
  struct Forget {
    std::map<std::uint32_t, std::shared_ptr<PendingRequest>>& pending;
    std::uint32_t handle;
    std::shared_ptr<PendingRequest> request;
    ~Forget() {
      auto it = pending.find(handle);
      if (it != pending.end() && it->second == request) pending.erase(it);
    }
  } forget{pending_, handle, request};

  co_await sendPdu(encodeCommands(std::span<const Command>(&command, 1), true));
  // The answer may have come in while the write completed: cancelling a timer that nobody
  // waits on yet wakes nobody, so look before waiting.
  boost::system::error_code ec = asio::error::operation_aborted;
  if (!request->response && !request->error) {
    std::tie(ec) = co_await request->wakeUp.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (request->response) co_return std::move(*request->response);
  if (request->error) std::rethrow_exception(request->error);
  if (!ec) throw ResponseTimedOutError();
  std::rethrow_exception(tarn::makeCancellationError());
}

Awaitable<void> Ocp1Connection::receiveLoop() {
  auto self = shared_from_this();
  const std::uint64_t session = session_;
  std::exception_ptr ended;
  try {
    for (;;) {
      Bytes header = co_await read(kPduHeaderSize);
      if (header.empty()) throw NotConnectedError();
      if (header.size() < kPduHeaderSize) throw ProtocolError("Short PDU header");
      const PduHeader parsed = decodeHeader(header);
      Bytes body;
      if (parsed.bodyLength() > 0) {
        body = co_await read(parsed.bodyLength());
        if (body.size() != parsed.bodyLength()) throw NotConnectedError();
      }
      lastMessageReceived_ = now();
      handlePdu(decodePduBody(parsed, body));
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // The loop ends for good on any error; a disconnect has already done the clean-up.
  if (session_ == session && !tarn::isCancellationError(ended)) {
    state_ = ConnectionState::notConnected;
    endSession(ended);
  }
}

void Ocp1Connection::handlePdu(const Pdu& pdu) {
  firstMessageSeen_ = true;
  if (firstMessage_) firstMessage_->cancel();
  for (const Response& response : pdu.responses) {
    auto it = pending_.find(response.handle);
    if (it == pending_.end()) continue;  // late answer to a request that gave up
    it->second->response = response;
    it->second->wakeUp.cancel();
    pending_.erase(it);
  }
}

// One keep-alive at once, then one in each interval in which nothing else went out; a
// device that has sent nothing for more than three intervals counts as gone.
Awaitable<void> Ocp1Connection::keepAliveLoop() {
  auto self = shared_from_this();
  const auto interval = heartbeatInterval();
  const std::uint64_t session = session_;
  try {
    co_await sendPdu(encodeKeepAliveMilliseconds(static_cast<std::uint32_t>(interval.count())));
    for (;;) {
      co_await sleepFor(interval);
      if (session_ != session) co_return;
      const auto checked = now();
      if (checked - lastMessageReceived_ > 3 * interval) throw NotConnectedError();  // the peer went quiet
      if (checked - lastMessageSent_ >= interval) {
        co_await sendPdu(encodeKeepAliveMilliseconds(static_cast<std::uint32_t>(interval.count())));
      }
    }
  } catch (...) {
    if (session_ == session && !tarn::isCancellationError(std::current_exception())) {
      state_ = ConnectionState::notConnected;
      endSession(std::current_exception());
    }
  }
}

}  // namespace aes70
