#include "Ocp1BonjourTCPConnection.h"

#include "platform/network/EndpointLabel.h"
#include "platform/runtime/Task.h"

namespace tarn {

namespace {

// Holds the handler of an operation until a callback resumes it, on the handler's own
// executor. Copies share the one handler, which the first call takes: call once.
template <class Handler>
class ResumeOnce {
 public:
  explicit ResumeOnce(Handler handler) : handler_(std::make_shared<std::optional<Handler>>(std::move(handler))) {}

  template <class... Args>
  void operator()(Args... args) const {
    auto h = std::move(**handler_);
    handler_->reset();
    auto executor = asio::get_associated_executor(h);
    asio::dispatch(executor,
                   [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
  }

 private:
  std::shared_ptr<std::optional<Handler>> handler_;
};

// The transport's error as an exception_ptr that holds its only copy, leaving `error` empty,
// so that nothing here shares the error's message once it has been handed on (see makeError).
std::exception_ptr takeError(std::optional<NetworkError>& error) {
  if (!error) return nullptr;
  std::exception_ptr taken = std::make_exception_ptr(*error);
  error.reset();
  return taken;
}

}  // namespace

Ocp1BonjourTCPConnection::Ocp1BonjourTCPConnection(Endpoint endpoint, aes70::ConnectionOptions options,
                                                   TCPConnection::ServiceResolver resolver, Executor actor)
    : aes70::Ocp1Connection(std::move(options), std::move(actor)),
      endpoint_(std::move(endpoint)),
      resolver_(std::move(resolver)) {}

// Releasing the object does not cancel its network connection; disconnect does.
Ocp1BonjourTCPConnection::~Ocp1BonjourTCPConnection() = default;

std::string Ocp1BonjourTCPConnection::connectionPrefix() const {
  return "oca/tcp/" + endpoint_.debugDescription();
}

Awaitable<void> Ocp1BonjourTCPConnection::connectDevice() {
  auto connection = TCPConnection::create(endpoint_, actor(), resolver_);
  nwConnection_ = connection;  // an earlier one is replaced, not cancelled

  // Resumed exactly once, by the state handler or by the connect timer, whichever claims
  // the attempt first; cancelling the caller does not end the wait.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [this, connection](auto handler) {
        ResumeOnce finish(std::move(handler));
        auto state = std::make_shared<ResumeState>();
        auto timer = std::make_shared<asio::steady_timer>(actor(), connectTimeout);

        timer->async_wait([state, connection, finish](boost::system::error_code ec) {
          if (ec || !state->claim()) return;
          connection->setStateUpdateHandler(nullptr);
          connection->cancel();
          finish(makeError<ConnectionTimeoutError>());
        });
        connection->setStateUpdateHandler([state, timer, connection, finish](TCPConnection::StateUpdate update) {
          using S = TCPConnection::State;
          if (update.state != S::ready && update.state != S::failed && update.state != S::cancelled) return;
          if (!state->claim()) return;
          timer->cancel();
          connection->setStateUpdateHandler(nullptr);
          if (update.state == S::ready) {
            finish(nullptr);
          } else if (update.state == S::failed) {
            finish(makeError<NetworkError>(update.error));
          } else {
            finish(makeError<aes70::NotConnectedError>());
          }
        });
        connection->start();
      },
      asio::use_awaitable);
}

Awaitable<void> Ocp1BonjourTCPConnection::disconnectDevice() {
  if (nwConnection_) nwConnection_->cancel();
  nwConnection_.reset();
  co_return;
}

Awaitable<aes70::Bytes> Ocp1BonjourTCPConnection::read(std::size_t length) {
  auto connection = nwConnection_;
  if (!connection) throw aes70::NotConnectedError();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, aes70::Bytes)>(
      [connection, length](auto handler) {
        ResumeOnce resume(std::move(handler));
        connection->receive(length, length,
                            [resume](aes70::Bytes content, bool ended, std::optional<NetworkError> error) {
                              std::exception_ptr failure = takeError(error);
                              if (failure) {
                                content.clear();
                              } else if (content.empty() && ended) {
                                failure = makeError<aes70::NotConnectedError>();
                              }
                              resume(std::move(failure), std::move(content));
                            });
      },
      asio::use_awaitable);
}

Awaitable<std::size_t> Ocp1BonjourTCPConnection::write(aes70::Bytes bytes) {
  auto connection = nwConnection_;
  if (!connection) throw aes70::NotConnectedError();
  const std::size_t count = bytes.size();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [connection, bytes = std::move(bytes)](auto handler) mutable {
        ResumeOnce resume(std::move(handler));
        connection->send(std::move(bytes), [resume](std::optional<NetworkError> error) {
          std::exception_ptr failure = takeError(error);
          resume(std::move(failure));
        });
      },
      asio::use_awaitable);
  co_return count;
}

std::string Ocp1BonjourTCPConnection::connectedAddressLabel(const std::string& protocolLabel) const {
  std::optional<Endpoint> remote;
  if (nwConnection_) remote = nwConnection_->remoteEndpoint();
  return endpointLabel(remote ? *remote : endpoint_, protocolLabel);
}

}  // namespace tarn
