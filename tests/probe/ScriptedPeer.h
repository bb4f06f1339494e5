#pragma once

#include <cstdint>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/aes70/Ocp1Codec.h"
#include "platform/runtime/Asio.h"

namespace tarn::test {

// Accepts one connection on 127.0.0.1 and writes `script` to it: at once, or once the
// client has sent something (as a device answers a request). Then, with `closeAfter`, ends
// its side of the stream; either way it reads until the client goes away.
class ScriptedPeer {
 public:
  enum class Start { atOnce, afterARequest };

  ScriptedPeer(aes70::Bytes script, bool closeAfter, Start start = Start::atOnce)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script), closeAfter, start] {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      char sink[256];
      if (start == Start::afterARequest) socket.read_some(asio::buffer(sink), ec);
      if (!ec) asio::write(socket, asio::buffer(script), ec);
      if (closeAfter) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      while (!ec) socket.read_some(asio::buffer(sink), ec);
    });
  }
  ~ScriptedPeer() {
    acceptor_.close();
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tarn::test
