// The connection cap as the network sees it. Remote clients connect from a second network
// namespace over a veth pair, which with-peer-netns.sh makes (run directly, every case skips).
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HTTPServer.h"
#include "platform/runtime/Task.h"
#include "tests/http/RawClient.h"
#include "tests/http/RunningServer.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::RawClient;
using testing::RunningServer;

struct Peer {
  std::string netns;        // to setns() into
  std::string hostAddress;  // the server's address as the peer reaches it
};

std::optional<Peer> peer() {
  const char* netns = std::getenv("TARN_PEER_NETNS");
  const char* hostAddress = std::getenv("TARN_HOST_ADDRESS");
  if (!netns || !hostAddress) return std::nullopt;
  return Peer{netns, hostAddress};
}

// A client in the peer's namespace. Its socket is made on a thread of its own that joins
// that namespace; the socket stays there, wherever it is used from.
std::unique_ptr<RawClient> remoteClient(const Peer& peer, std::uint16_t port) {
  int socket = -1;
  std::thread([&] {
    const int netns = ::open(peer.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return;
    if (::setns(netns, CLONE_NEWNET) == 0) socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(netns);
  }).join();
  return std::make_unique<RawClient>(socket, peer.hostAddress.c_str(), port);
}

// Remote clients that hold every slot, idle or being answered, keep no client on this
// machine waiting, and none of them is closed to make room for it.
TEST(RemoteClientsTest, ALoopbackClientIsServedWhileRemoteClientsHoldEverySlot) {
  const auto remote = peer();
  if (!remote) GTEST_SKIP() << "needs the network namespaces of with-peer-netns.sh";

  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string held = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nheld";
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "remote requests being answered" : "remote connections idle");
    std::atomic<std::size_t> holding{0};
    std::atomic<bool> released{false};
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.idleTimeout = 1h;  // nothing ends by itself here
    limits.readTimeout = 1h;
    RunningServer s(limits);
    s.route("/hold", [&](Request) -> Awaitable<Response> {
      ++holding;
      while (!released) co_await sleepFor(1ms);
      co_return Response{200, {}, "held"};
    });
    s.route("*", [](Request) -> Awaitable<Response> { co_return Response{200, {}, "ok"}; });
    s.start();

    std::vector<std::unique_ptr<RawClient>> holders;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
      holders.push_back(remoteClient(*remote, s.port()));
      if (answering) {
        ASSERT_TRUE(holders.back()->send(get("/hold")));
      } else {
        ASSERT_TRUE(holders.back()->send(get("/", "Connection: keep-alive\r\n")));
        ASSERT_TRUE(holders.back()->readResponse());
      }
    }
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (answering && holding < holders.size() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(holding, answering ? holders.size() : 0);

    RawClient local(s.port());
    ASSERT_TRUE(local.send(get("/")));
    EXPECT_EQ(local.readUntilClosed(), ok);

    released = true;
    for (auto& holder : holders) {
      if (!answering) ASSERT_TRUE(holder->send(get("/")));
      EXPECT_EQ(holder->readUntilClosed(), answering ? held : ok);
    }
  }
}

}  // namespace
}  // namespace tarn::http
