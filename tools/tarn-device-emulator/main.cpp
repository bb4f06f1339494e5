// An OCP.1 device on TCP for tests and demos: answers GetDeviceName and keep-alives,
// refuses every other method, in one of several deliberately good or bad ways.
// kUsage in Options.cpp describes the command line and the stdin commands.

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/aes70/Ocp1Codec.h"
#include "platform/runtime/ErrorText.h"
#include "tools/tarn-device-emulator/Options.h"
#include "tools/tarn-device-emulator/Output.h"
#include "tools/tarn-device-emulator/Publisher.h"

namespace emulator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace aes70;

struct Device {
  std::size_t index;
  DeviceConfig config;
  tcp::acceptor acceptor;

  std::string label() const { return "device " + std::to_string(index) + " (" + config.name + ")"; }
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<Response> answer(const Device& device, const Command& command) {
  const bool getDeviceName = command.targetONo == kDeviceManagerONo && command.methodLevel == kGetDeviceNameLevel &&
                             command.methodIndex == kGetDeviceNameIndex;
  if (!getDeviceName) return Response{command.handle, std::uint8_t(Status::NotImplemented), 0, {}};
  switch (device.config.behaviour) {
    case Behaviour::Status: return Response{command.handle, device.config.status, 0, {}};
    case Behaviour::EmptyName:
    case Behaviour::Normal:
    case Behaviour::Slow: {
      Response r{command.handle, std::uint8_t(Status::OK), 1, {}};
      appendString(r.parameters, device.config.behaviour == Behaviour::EmptyName ? "" : device.config.name);
      return r;
    }
    default: return std::nullopt;
  }
}

// The reply to one PDU, empty when none is due.
Bytes reply(const Device& device, const PduHeader& header, const Pdu& pdu) {
  switch (pdu.type) {
    case PduType::KeepAlive: {
      // Echo in the form we were sent: the 2-byte body counts seconds.
      const auto ms = pdu.keepAlive->interval.count();
      return header.bodyLength() == 2 ? encodeKeepAliveSeconds(std::uint16_t(ms / 1000))
                                      : encodeKeepAliveMilliseconds(std::uint32_t(ms));
    }
    case PduType::CommandResponseRequired: {
      std::vector<Response> responses;
      for (const auto& command : pdu.commands) {
        if (auto r = answer(device, command)) responses.push_back(std::move(*r));
      }
      return responses.empty() ? Bytes{} : encodeResponses(responses);
    }
    default: return {};
  }
}

std::string peerOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  std::ostringstream s;
  s << peer;
  return s.str();
}

asio::awaitable<void> serveAnswering(tcp::socket socket, const Device& device) {
  const std::string peer = peerOf(socket);
  Bytes pending;
  std::array<std::uint8_t, 4096> chunk;
  asio::steady_timer delay(socket.get_executor());
  for (bool open = true; open;) {
    const auto [readError, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (readError) co_return;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));

    // Every complete PDU in the buffer; a partial one waits for the next read.
    std::vector<Bytes> replies;
    std::size_t consumed = 0;
    try {
      while (pending.size() - consumed >= kPduHeaderSize) {
        const auto rest = std::span(pending).subspan(consumed);
        const PduHeader header = decodeHeader(rest.first(kPduHeaderSize));
        if (rest.size() < header.totalLength()) break;
        const Pdu pdu = decodePduBody(header, rest.subspan(kPduHeaderSize, header.bodyLength()));
        consumed += header.totalLength();
        if (Bytes r = reply(device, header, pdu); !r.empty()) replies.push_back(std::move(r));
      }
    } catch (const ProtocolError& e) {
      // Past a bad PDU the stream cannot be resynchronised; answer what came before it.
      logError(device.label() + ": malformed PDU from " + peer + ": " + e.what() + "; closing the connection");
      open = false;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(consumed));

    for (const auto& r : replies) {
      if (device.config.behaviour == Behaviour::Slow) {
        delay.expires_after(device.config.delay);
        co_await delay.async_wait(kTuple);
      }
      const auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(r), kTuple);
      if (writeError) co_return;
    }
  }
}

asio::awaitable<void> serveSilent(tcp::socket socket) {
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (error) co_return;
  }
}

asio::awaitable<void> serveGarbage(tcp::socket socket) {
  std::mt19937 random{std::random_device{}()};
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const auto [readError, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (readError) co_return;
    Bytes noise(std::uniform_int_distribution<std::size_t>(1, 64)(random));
    for (auto& b : noise) b = std::uint8_t(random());
    // Anything but the sync byte first, so no reader can mistake it for a PDU.
    if (noise[0] == kSyncByte) noise[0] = 0;
    const auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(noise), kTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket socket, const Device& device) {
  switch (device.config.behaviour) {
    case Behaviour::Close: {
      // The stream ends at once (FIN). Reading on until the peer goes keeps a request that
      // arrived meanwhile from turning the close into a reset.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await serveSilent(std::move(socket));
      co_return;
    }
    case Behaviour::Silent: co_await serveSilent(std::move(socket)); co_return;
    case Behaviour::Garbage: co_await serveGarbage(std::move(socket)); co_return;
    default: co_await serveAnswering(std::move(socket), device);
  }
}

asio::awaitable<void> acceptLoop(Device& device) {
  asio::steady_timer backoff(device.acceptor.get_executor());
  for (;;) {
    auto [error, socket] = co_await device.acceptor.async_accept(kTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Typically out of file descriptors: wait rather than spin.
      logError(device.label() + ": accept failed: " + error.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(device.acceptor.get_executor(), serve(std::move(socket), device), asio::detached);
  }
}

// Reads stdin on its own thread, since stdin may be a file or /dev/null that the
// reactor cannot watch. End of input only ends the reading, not the program. So does a
// line too long to be a command: it is dropped, and since what follows it cannot be
// trusted to be commands (and may never end, as /dev/zero does), nothing more is read.
class StdinReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  explicit StdinReader(std::function<void(std::string)> onLine) : onLine_(std::move(onLine)) {
    if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~StdinReader() {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

 private:
  void run() {
    std::string line;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (std::string_view rest(chunk, std::size_t(n)); !rest.empty();) {
        const auto end = rest.find('\n');
        line.append(rest.substr(0, end));
        if (line.size() > kMaxLineBytes) {
          logError("stdin: a line longer than " + std::to_string(kMaxLineBytes) + " bytes; no longer reading commands");
          return;
        }
        if (end == std::string_view::npos) break;
        onLine_(std::move(line));
        line.clear();
        rest.remove_prefix(end + 1);
      }
    }
  }

  std::function<void(std::string)> onLine_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

class Emulator {
 public:
  Emulator(asio::io_context& io, Output& out) : io_(io), out_(out) {}

  // Binds every device or throws; prints nothing until all are bound.
  void listen(std::vector<DeviceConfig> configs) {
    for (auto& config : configs) {
      const std::size_t index = devices_.size();
      const tcp::endpoint endpoint(asio::ip::make_address(config.address), config.port);
      auto device = std::make_unique<Device>(Device{index, std::move(config), tcp::acceptor(io_)});
      device->acceptor.open(endpoint.protocol());
      device->acceptor.set_option(tcp::acceptor::reuse_address(true));
      device->acceptor.bind(endpoint);
      device->acceptor.listen();
      devices_.push_back(std::move(device));
    }
    for (const auto& device : devices_) {
      const auto local = device->acceptor.local_endpoint();
      out_.line("listening\t" + std::to_string(device->index) + "\t" + device->config.name + "\t" +
                local.address().to_string() + "\t" + std::to_string(local.port()));
    }
    out_.line("ready");
    for (auto& device : devices_) asio::co_spawn(io_, acceptLoop(*device), asio::detached);
  }

  void startPublishing() {
    std::vector<PublishedDevice> published;
    for (const auto& device : devices_) {
      if (device->config.publishTypes.empty()) continue;
      published.push_back(PublishedDevice{device->index, device->config.name, device->acceptor.local_endpoint().port(),
                                          device->config.publishTypes, device->config.txt});
    }
    if (published.empty()) return;
    publisher_ = std::make_unique<Publisher>(out_, std::move(published));
    publisher_->start();
  }

  void stopPublishing() { publisher_.reset(); }

  // One stdin command; answers "ok" or "error <reason>".
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) return;
    if (verb == "quit") {
      out_.line("ok");
      io_.stop();
      return;
    }
    if (verb != "txt" && verb != "withdraw" && verb != "publish") {
      out_.line("error unknown command '" + verb + "'");
      return;
    }
    std::size_t index = 0;
    if (!(in >> index) || index >= devices_.size()) {
      out_.line("error no such device index");
      return;
    }
    std::vector<std::string> args;
    for (std::string arg; in >> arg;) args.push_back(arg);
    if (verb != "txt" && !args.empty()) {
      out_.line("error " + verb + " takes only a device index");
      return;
    }
    for (const auto& arg : args) {
      if (arg.front() == '=') {
        out_.line("error TXT entry needs a key: '" + arg + "'");
        return;
      }
    }
    if (!publisher_) {
      out_.line("error device " + std::to_string(index) + " has no --publish type");
      return;
    }
    const std::string failure = verb == "txt"        ? publisher_->setTxt(index, std::move(args))
                                : verb == "withdraw" ? publisher_->withdraw(index)
                                                     : publisher_->publish(index);
    out_.line(failure.empty() ? "ok" : "error " + failure);
  }

 private:
  asio::io_context& io_;
  Output& out_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<Publisher> publisher_;
};

}  // namespace
}  // namespace emulator

int main(int argc, char** argv) {
  using namespace emulator;
  // A peer that hangs up, or a test that stops reading our stdout, must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Devices of a test run end with the process that started them, even when it crashes.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::vector<DeviceConfig> configs;
  try {
    configs = parseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    logError(e.what());
    std::fputs(kUsage, stderr);
    return 2;
  }

  boost::asio::io_context io(1);
  Output out;
  Emulator emulator(io, out);
  try {
    emulator.listen(std::move(configs));
  } catch (const std::exception& e) {
    logError("cannot listen: " + tarn::errorMessage(e));
    return 1;
  }
  emulator.startPublishing();

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) io.stop();
  });
  {
    StdinReader stdinReader([&](std::string line) {
      boost::asio::post(io, [&emulator, line = std::move(line)] { emulator.command(line); });
    });
    io.run();
  }
  emulator.stopPublishing();
  return 0;
}
