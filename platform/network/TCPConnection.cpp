/*
 * Connects a TCP socket to an Endpoint and retries until cancelled, reporting each state through a
 * handler. Connection work (state_, socket, timer, resolvers, cancelServiceResolution_) runs on
 * strand_. State reports queue in order on callbackStrand_, and receive and send completions go to
 * callbackExecutor_. start() reports setup and preparing, then attempt() obtains addresses from a
 * literal, a name lookup or the injected DNS-SD resolver and hands them to connectTo(). A failed
 * lookup or connect waits and calls attempt() again. A failed service resolution, a missing
 * resolver or an Other endpoint ends in `failed`.
 */
#include "TCPConnection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tarn {

using boost::asio::ip::tcp;

std::shared_ptr<TCPConnection> TCPConnection::create(Endpoint endpoint, Executor callbackExecutor,
                                                     ServiceResolver resolver) {
  // Owned by a shared_ptr because every asynchronous step captures shared_from_this().
  return std::shared_ptr<TCPConnection>(
      new TCPConnection(std::move(endpoint), std::move(callbackExecutor), std::move(resolver)));
}

TCPConnection::TCPConnection(Endpoint endpoint, Executor callbackExecutor, ServiceResolver resolver)
    : endpoint_(std::move(endpoint)),
      callbackExecutor_(callbackExecutor),
      callbackStrand_(asio::make_strand(callbackExecutor)),
      strand_(asio::make_strand(callbackExecutor)),
      resolver_(std::move(resolver)),
      socket_(strand_),
      hostResolver_(strand_),
      retryTimer_(strand_) {}

TCPConnection::~TCPConnection() {
  // A pending DNS-SD resolution is cancelled; its callback holds only a weak pointer, so it would
  // find nothing to deliver to.
  if (cancelServiceResolution_) cancelServiceResolution_();
}

void TCPConnection::setStateUpdateHandler(StateHandler handler) {
  std::lock_guard lock(handlerMutex_);
  // A running report holds this lock while its handler runs, so this waits for that handler to
  // return.
  handler_ = std::move(handler);
}

// Called on strand_: records the state and hands it to the handler set at delivery time.
void TCPConnection::report(State state, std::string error) {
  // state_ changes at once, before delivery, so later work on strand_ already sees, for example,
  // `cancelled`.
  state_ = state;
  asio::post(callbackStrand_, [self = shared_from_this(), update = StateUpdate{state, std::move(error)}] {
    std::lock_guard lock(self->handlerMutex_);
    // A copy: the handler may clear itself while it runs.
    if (StateHandler handler = self->handler_) handler(update);
  });
}

void TCPConnection::start() {
  // Posted: resolving a service may block on the DNS-SD daemon, which must not hold up
  // whatever the caller's thread is running.
  asio::post(strand_, [self = shared_from_this()] {
    // Every start() after the first is ignored.
    if (self->started_) return;
    self->started_ = true;
    self->report(State::setup);
    self->report(State::preparing);
    self->attempt();
  });
}

void TCPConnection::attempt() {
  // A retry timer that fires after cancel() stops here.
  if (state_ == State::cancelled) return;
  if (const auto* hp = endpoint_.asHostPort()) {
    // An address, also one given as a name, needs no resolver.
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(hp->host.text(), ec);
    if (!ec) return connectTo({tcp::endpoint(address, hp->port)});
    // An address host whose text make_address rejects is never sent to the name resolver; it waits
    // and retries.
    if (!hp->host.isName()) return waitAndRetry(ec.message());
    hostResolver_.async_resolve(
        hp->host.text(), std::to_string(hp->port),
        asio::bind_executor(
            strand_, [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
              if (self->state_ == State::cancelled) return;
              if (ec) return self->waitAndRetry(ec.message());
              std::vector<tcp::endpoint> endpoints;
              for (const auto& r : results) endpoints.push_back(r.endpoint());
              self->connectTo(std::move(endpoints));
            }));
    return;
  }
  if (const auto* service = endpoint_.asService()) {
    if (!resolver_) {
      report(State::failed, "DNS-SD resolution is not available");
      return;
    }
    // The resolver may keep its callback after this connection is destroyed, and the callback must
    // not keep the connection alive.
    std::weak_ptr<TCPConnection> weak = shared_from_this();
    // The returned function cancels the resolution; it is kept until the answer arrives or
    // cancel() runs.
    cancelServiceResolution_ = resolver_(*service, [weak](std::vector<tcp::endpoint> endpoints, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      // Runs at once if the answer arrives on strand_. Clearing the cancel function here means
      // cancel() will not cancel a resolution that has already answered.
      asio::dispatch(self->strand_, [self, endpoints = std::move(endpoints), error = std::move(error)]() mutable {
        self->cancelServiceResolution_ = nullptr;
        if (self->state_ == State::cancelled) return;
        // Unlike a failed lookup or connect, a failed resolution is final and is not retried.
        if (!error.empty() || endpoints.empty()) {
          self->report(State::failed, error.empty() ? "No address for the service" : error);
          return;
        }
        self->connectTo(std::move(endpoints));
      });
    });
    return;
  }
  report(State::failed, "Cannot connect to " + endpoint_.debugDescription());
}

void TCPConnection::connectTo(std::vector<tcp::endpoint> endpoints) {
  // Tries the endpoints in order and completes with the first that connects. If all of them fail,
  // it completes with the last error.
  boost::asio::async_connect(socket_, endpoints,
                             asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                      const tcp::endpoint& peer) {
                               if (self->state_ == State::cancelled) return;
                               if (ec) return self->waitAndRetry(ec.message());
                               boost::system::error_code ignored;
                               // A failure to turn off Nagle's algorithm does not stop the
                               // connection.
                               self->socket_.set_option(tcp::no_delay(true), ignored);
                               {
                                 std::lock_guard lock(self->remoteMutex_);
                                 // Written on strand_ and read from any thread through
                                 // remoteEndpoint().
                                 self->remote_ = Endpoint::hostPort(Host::address(peer.address()), peer.port());
                               }
                               self->report(State::ready);
                             }));
}

void TCPConnection::waitAndRetry(const std::string& error) {
  // Three refused attempts in a row give one `waiting` report, carrying the first error.
  if (state_ != State::waiting) report(State::waiting, error);
  boost::system::error_code ignored;
  // The socket is closed so that the next async_connect opens it afresh.
  socket_.close(ignored);
  retryTimer_.expires_after(retryInterval);
  retryTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    // cancel() aborts the timer with an error code, so no attempt follows a cancel.
    if (!ec) self->attempt();
  }));
}

void TCPConnection::cancel() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // A second cancel() reports nothing.
    if (self->state_ == State::cancelled) return;
    if (self->cancelServiceResolution_) {
      self->cancelServiceResolution_();
      self->cancelServiceResolution_ = nullptr;
    }
    // Pending operations complete with an error on strand_, and their handlers return on seeing
    // `cancelled`.
    self->retryTimer_.cancel();
    self->hostResolver_.cancel();
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    self->report(State::cancelled);
  });
}

void TCPConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  asio::dispatch(strand_, [self = shared_from_this(), minimum, maximum, completion = std::move(completion)]() mutable {
    if (self->endOfStream_) {
      // The reactor would wait for another readiness edge that a finished stream never gives.
      asio::post(self->callbackExecutor_,
                 [completion = std::move(completion)]() mutable { completion(Bytes{}, true, std::nullopt); });
      return;
    }
    // The shared buffer lives until the read completes; it is sized to `maximum` and then cut down
    // to the bytes read.
    auto buffer = std::make_shared<Bytes>(maximum);
    // With minimum 1 and maximum 4096, the read returns with the first chunk that arrives.
    boost::asio::async_read(
        self->socket_, boost::asio::buffer(*buffer), boost::asio::transfer_at_least(minimum),
        asio::bind_executor(self->strand_, [self, buffer, completion = std::move(completion)](
                                               boost::system::error_code ec, std::size_t n) mutable {
          buffer->resize(n);
          // Bytes read before end of stream are still delivered, marked as ended.
          const bool ended = ec == boost::asio::error::eof;
          if (ended) self->endOfStream_ = true;
          // A completion never runs inside receive() itself, so this cannot call back into
          // the caller's stack; it runs at once when the callbacks' executor is this thread's.
          // The error is made there, from the code: no copy of it stays behind on this strand.
          asio::dispatch(self->callbackExecutor_, [completion = std::move(completion), buffer, ended, ec]() mutable {
            std::optional<NetworkError> error;
            // End of stream is reported through `ended`, never as an error.
            if (ec && !ended) error.emplace(ec);
            completion(std::move(*buffer), ended, std::move(error));
          });
        }));
  });
}

void TCPConnection::send(Bytes content, SendCompletion completion) {
  // The bytes move into shared storage, which the write's handler keeps alive until the write
  // completes.
  asio::dispatch(strand_, [self = shared_from_this(), content = std::make_shared<Bytes>(std::move(content)),
                           completion = std::move(completion)]() mutable {
    // async_write completes once every byte is written or an error occurs, so the count is not
    // needed.
    boost::asio::async_write(
        self->socket_, boost::asio::buffer(*content),
        asio::bind_executor(self->strand_, [self, content, completion = std::move(completion)](
                                               boost::system::error_code ec, std::size_t) mutable {
          // As for a receive, the error is made where it is delivered.
          asio::dispatch(self->callbackExecutor_, [completion = std::move(completion), ec]() mutable {
            std::optional<NetworkError> error;
            if (ec) error.emplace(ec);
            completion(std::move(error));
          });
        }));
  });
}

std::optional<Endpoint> TCPConnection::remoteEndpoint() const {
  std::lock_guard lock(remoteMutex_);
  // Empty until the first connect succeeds.
  return remote_;
}

}  // namespace tarn
