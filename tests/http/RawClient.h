#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::http::testing {

// A GET request for `target`, with the header lines `extra` (each ending in CRLF).
inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// One response as read off the wire.
struct RawResponse {
  std::string raw;   // status line, header and body exactly as received
  std::string head;  // status line and header lines, without the blank line
  std::string body;
  unsigned status = 0;

  std::optional<std::string> header(std::string_view name) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
      start += 2;
      const auto end = head.find("\r\n", start);
      const std::string_view line = std::string_view(head).substr(start, end - start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      start = end;
    }
    return std::nullopt;
  }
};

// A blocking TCP client that writes bytes and reads responses, for talking to the server
// byte by byte. Every read gives up after a generous while so that a broken server fails
// the test instead of hanging it.
class RawClient {
 public:
  // Connects to the loopback address of that family (AF_INET or AF_INET6); throws when
  // that is impossible.
  explicit RawClient(std::uint16_t port, int family = AF_INET) : fd_(::socket(family, SOCK_STREAM, 0)) {
    if (family == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connectTo(reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      connectTo(port, htonl(INADDR_LOOPBACK));
    }
  }
  // Connects an IPv4 socket made elsewhere (in another network namespace, say) to that
  // address, and owns it; throws when that is impossible.
  RawClient(int socket, const char* ipv4Address, std::uint16_t port) : fd_(socket) {
    in_addr address{};
    if (::inet_pton(AF_INET, ipv4Address, &address) != 1) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("not an IPv4 address");
    }
    connectTo(port, address.s_addr);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  // False when the peer no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // One response framed by its Content-Length (a response to HEAD has no body whatever it
  // says); nothing when the connection ends or stalls first.
  std::optional<RawResponse> readResponse(bool toHead = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore()) return std::nullopt;
    }
    RawResponse response;
    response.head = pending_.substr(0, end);
    response.status = static_cast<unsigned>(std::atoi(response.head.c_str() + response.head.find(' ') + 1));
    const auto length = toHead ? std::string("0") : response.header("Content-Length").value_or("0");
    const std::size_t total = end + 4 + static_cast<std::size_t>(std::stoull(length));
    while (pending_.size() < total) {
      if (!receiveMore()) return std::nullopt;
    }
    response.raw = pending_.substr(0, total);
    response.body = response.raw.substr(end + 4);
    pending_.erase(0, total);
    return response;
  }

  // Reads until the peer ends the connection and returns what came first (unread bytes
  // included); nothing when the connection stays open.
  std::optional<std::string> readUntilClosed() {
    while (true) {
      char chunk[4096];
      const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count > 0) {
        pending_.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0 || errno == ECONNRESET) return std::exchange(pending_, {});
      return std::nullopt;
    }
  }

  // Whether anything arrives, or the server closes, within `milliseconds`.
  bool hearsWithin(int milliseconds) {
    if (!pending_.empty()) return true;
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, milliseconds) > 0;
  }

 private:
  void connectTo(std::uint16_t port, in_addr_t ipv4Address) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ipv4Address;
    connectTo(reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  void connectTo(const sockaddr* address, socklen_t size) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, address, size) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }

  bool receiveMore() {
    char chunk[4096];
    const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace tarn::http::testing
