#include "Ocp1Connection.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>

#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"

namespace aes70 {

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
  if (state_ == State::connected || state_ == State::connecting) throw AlreadyConnectedError();
  state_ = State::connecting;
  const std::uint64_t session = ++session_;
  try {
    // The transport call is raced against the connection timeout; the race ends only
    // when the call has ended too, so a transport that ignores cancellation is awaited.
    co_await tarn::withTimeout<void>(options_.connectionTimeout, connectDevice(),
                                     [] { return std::make_exception_ptr(ConnectionTimedOutError()); });
  } catch (...) {
    if (session_ == session) state_ = State::notConnected;
    throw;
  }
  if (session_ != session) throw NotConnectedError();  // disconnected meanwhile

  spawnReceiveLoop();
  state_ = State::connected;
}

void Ocp1Connection::spawnReceiveLoop() {
  auto stop = std::make_shared<asio::cancellation_signal>();
  receiveStop_ = stop;
  // The lambda lives as long as the spawned coroutine, and with it the signal.
  asio::co_spawn(
      actor_, [self = shared_from_this(), stop]() { return self->receiveLoop(); },
      asio::bind_cancellation_slot(stop->slot(), asio::detached));
}

Awaitable<void> Ocp1Connection::disconnectOnActor() {
  ++session_;
  state_ = State::notConnected;
  endSession(std::make_exception_ptr(NotConnectedError()));
  deviceManager_.deviceName.close();
  co_await disconnectDevice();
}

// Stops the receive loop and fails every request still waiting.
void Ocp1Connection::endSession(std::exception_ptr error) {
  if (auto stop = std::exchange(receiveStop_, nullptr)) stop->emit(asio::cancellation_type::terminal);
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
}

Awaitable<Response> Ocp1Connection::sendOnActor(Command command) {
  if (state_ != State::connected) throw NotConnectedError();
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
      handlePdu(decodePduBody(parsed, body));
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // The loop ends for good on any error; a disconnect has already done the clean-up.
  if (session_ == session && !tarn::isCancellationError(ended)) {
    state_ = State::notConnected;
    endSession(ended);
  }
}

// Keep-alives and notifications carry nothing the connection waits for.
void Ocp1Connection::handlePdu(const Pdu& pdu) {
  for (const Response& response : pdu.responses) {
    auto it = pending_.find(response.handle);
    if (it == pending_.end()) continue;  // late answer to a request that gave up
    it->second->response = response;
    it->second->wakeUp.cancel();
    pending_.erase(it);
  }
}

}  // namespace aes70
