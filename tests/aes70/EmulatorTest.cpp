// Drives the tarn-device-emulator binary over real loopback TCP, the way the
// application and its end-to-end tests will.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/aes70/Ocp1Codec.h"
#include "tests/support/EmulatorProcess.h"

namespace aes70 {
namespace {

using tarn::test::EmulatorProcess;
using tarn::test::millisUntil;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: these bound a hang, they do not measure speed (sanitizer builds are slow).
constexpr auto kReplyDeadline = 10s;
// How long a device must stay quiet to count as not answering.
constexpr auto kQuietPeriod = 300ms;

// A blocking TCP client with bounded waits.
class Client {
 public:
  // Outcome of a bounded read. Ok means every requested byte arrived, Closed means recv reported
  // end of stream or an error, and Timeout means poll saw no data before the deadline.
  enum class Read { Ok, Closed, Timeout };

  // An address holding a colon is taken as IPv6, so "::1" connects over AF_INET6 and a dotted
  // address over AF_INET. The connect blocks, and its failure throws with the errno text.
  Client(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Each write should leave as its own segment so split PDUs really arrive split.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // sockaddr_storage is large enough for either family. length records which of the two
    // structures was filled, so connect reads only that many bytes.
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(storage);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(storage);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      length = sizeof a;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
  }
  ~Client() { ::close(fd_); }
  // Copying is deleted so two Clients never close the same descriptor.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole buffer must go out in one send. MSG_NOSIGNAL turns a write to a closed peer into an
  // error return instead of SIGPIPE. A failed ASSERT returns from write only, and the test then
  // fails on its next read.
  void write(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // Appends exactly n bytes to out, which is not cleared first, within one overall deadline. Each
  // recv asks for no more than is still missing, so bytes of a following PDU stay in the socket
  // for the next call. For n = 20, a recv may return 7, and the loop then polls again for the
  // remaining 13.
  Read readExactly(std::size_t n, Bytes& out, Clock::time_point deadline) {
    while (n > 0) {
      pollfd fd{fd_, POLLIN, 0};
      // A poll result of 0 (the deadline passed) and a negative result are both reported as
      // Timeout.
      if (::poll(&fd, 1, millisUntil(deadline)) <= 0) return Read::Timeout;
      std::uint8_t chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, std::min(n, sizeof chunk), 0);
      if (got <= 0) return Read::Closed;  // end of stream or reset
      out.insert(out.end(), chunk, chunk + got);
      n -= std::size_t(got);
    }
    return Read::Ok;
  }

  // One whole PDU as bytes, framed by its header.
  std::optional<Bytes> readPdu(Clock::time_point deadline = Clock::now() + kReplyDeadline) {
    // The default deadline is evaluated at each call, so every PDU gets its own kReplyDeadline.
    // The header alone tells how many body bytes to read next, and the returned buffer holds
    // header and body together. A short read of either yields nullopt.
    Bytes pdu;
    if (readExactly(kPduHeaderSize, pdu, deadline) != Read::Ok) return std::nullopt;
    const PduHeader header = decodeHeader(pdu);
    if (readExactly(header.bodyLength(), pdu, deadline) != Read::Ok) return std::nullopt;
    return pdu;
  }

  // What the next byte would be: data, end of stream, or nothing before the deadline.
  Read probe(Clock::time_point deadline) {
    // The byte seen is consumed, so Ok means data arrived and one byte of it is gone.
    Bytes byte;
    return readExactly(1, byte, deadline);
  }

 private:
  // Stays -1 until the constructor stores the socket.
  int fd_ = -1;
};

// Joins byte buffers in order, so several PDUs, or pieces of them, can go out in one write.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A get-device-name command on the device manager object with an empty parameter block. handle is
// the value the device must echo in its response.
Command getDeviceName(std::uint32_t handle) {
  return {handle, kDeviceManagerONo, kGetDeviceNameLevel, kGetDeviceNameIndex, 0, {}};
}

// responseRequired defaults to true, so the device is expected to answer. Passing false produces a
// command PDU that must go unanswered.
Bytes commandPdu(std::initializer_list<Command> commands, bool responseRequired = true) {
  return encodeCommands(std::vector<Command>(commands), responseRequired);
}

// The reply expected for a successful name query: status OK, with the name appended as one string
// parameter.
Response nameResponse(std::uint32_t handle, std::string_view name) {
  Response r{handle, std::uint8_t(Status::OK), 1, {}};
  appendString(r.parameters, name);
  return r;
}

Bytes responsePdu(std::initializer_list<Response> responses) {
  return encodeResponses(std::vector<Response>(responses));
}

// Holds non-ASCII characters, so the name travels as multi-byte UTF-8 through the command line,
// the device and the codec.
const std::string kName = "Bühne Links ✓";

// One emulator with a device per behaviour serves every exchange below.
class EmulatorExchange : public testing::Test {
 protected:
  // Starts one emulator for the whole suite. Each --behaviour applies to the --device before it,
  // and --address ::1 puts "Six" on IPv6 loopback. waitReady yields one entry per listening
  // device, stored under its name so tests can connect by device name.
  static void SetUpTestSuite() {
    process_ = new EmulatorProcess({"--device",    kName,     "--device",    "Empty",    "--behaviour", "empty-name",
                                    "--device",    "Faulty",  "--behaviour", "status:2", "--device",    "Quiet",
                                    "--behaviour", "silent",  "--device",    "Closer",   "--behaviour", "close",
                                    "--device",    "Noise",   "--behaviour", "garbage",  "--device",    "Sluggish",
                                    "--behaviour", "slow:50", "--device",    "Six",      "--address",   "::1"});
    for (const auto& d : process_->waitReady()) devices_[d.name] = d;
  }
  // Deleting the process object ends the emulator shared by every test of the suite.
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }

  // devices_.at throws std::out_of_range for a name the emulator did not report, so an unknown
  // device fails the test instead of connecting elsewhere.
  static std::unique_ptr<Client> connect(const std::string& device) {
    const auto& d = devices_.at(device);
    return std::make_unique<Client>(d.address, d.port);
  }

  // static inline members let the suite-level setup share one emulator and its device table with
  // every test of this fixture and its subclasses.
  static inline EmulatorProcess* process_ = nullptr;
  static inline std::map<std::string, EmulatorProcess::Listening> devices_;
};

// One row of the behaviour table: the device to talk to, what to send, the PDUs that must come
// back byte for byte, and what the connection must do afterwards.
struct Exchange {
  const char* label;
  std::string device;
  std::vector<Bytes> writes;   // sent one by one, with a pause between them
  std::vector<Bytes> replies;  // the exact PDUs expected, in order
  // Unchecked skips the final check. Quiet requires no further byte within kQuietPeriod. Closed
  // requires end of stream within kReplyDeadline.
  enum class After { Unchecked, Quiet, Closed } after = After::Unchecked;
};

// Keeps test names readable: gtest would otherwise dump the bytes of each case.
void PrintTo(const Exchange& exchange, std::ostream* os) {
  *os << exchange.label;
}

// Combines the shared emulator fixture with a parameter, so every Exchange row runs against the
// same process.
class EmulatorExchangeTable : public EmulatorExchange, public testing::WithParamInterface<Exchange> {};

TEST_P(EmulatorExchangeTable, RepliesAsConfigured) {
  const Exchange& exchange = GetParam();
  // Guards against a row naming a device the emulator was not started with.
  ASSERT_TRUE(devices_.contains(exchange.device));
  auto client = connect(exchange.device);
  for (std::size_t i = 0; i < exchange.writes.size(); ++i) {
    // The 20 ms pause gives each write time to reach the emulator before the next one, so the
    // splits in the table arrive as separate pieces.
    if (i > 0) std::this_thread::sleep_for(20ms);
    client->write(exchange.writes[i]);
  }
  // Replies are read as whole PDUs in order and compared byte for byte, so an extra, missing or
  // reordered field fails the row.
  for (const auto& expected : exchange.replies) {
    const auto reply = client->readPdu();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(*reply, expected);
  }
  switch (exchange.after) {
    case Exchange::After::Unchecked: break;
    // A timeout here means the device sent nothing more, for example no answer to a command that
    // did not ask for one.
    case Exchange::After::Quiet: EXPECT_EQ(client->probe(Clock::now() + kQuietPeriod), Client::Read::Timeout); break;
    case Exchange::After::Closed: EXPECT_EQ(client->probe(Clock::now() + kReplyDeadline), Client::Read::Closed); break;
  }
}

// The request most rows send: one get-device-name command with handle 42 that requires a response.
const Bytes kGetName42 = commandPdu({getDeviceName(42)});
const Bytes kBadSync = {0x3c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0b, 0x04, 0x00, 0x01, 0x00, 0x05};

// The last argument names each instantiated test by its label, so labels must stay unique and
// usable as gtest names: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, EmulatorExchangeTable,
    testing::Values(
        Exchange{"Name", kName, {kGetName42}, {responsePdu({nameResponse(42, kName)})}, Exchange::After::Quiet},
        Exchange{"NameOverIpv6", "Six", {kGetName42}, {responsePdu({nameResponse(42, "Six")})}},
        Exchange{"EmptyName", "Empty", {kGetName42}, {responsePdu({nameResponse(42, "")})}},
        Exchange{"StatusWithoutParameters",
                 "Faulty",
                 {kGetName42},
                 {responsePdu({{42, std::uint8_t(Status::DeviceError), 0, {}}})}},
        Exchange{"SlowStillAnswers", "Sluggish", {kGetName42}, {responsePdu({nameResponse(42, "Sluggish")})}},
        Exchange{"OtherMethodsAndObjectsNotImplemented",
                 kName,
                 {commandPdu({{7, kDeviceManagerONo, 3, 5, 0, {}}, {8, 0x1000, 3, 4, 0, {}}, getDeviceName(9)})},
                 {responsePdu({{7, std::uint8_t(Status::NotImplemented), 0, {}},
                               {8, std::uint8_t(Status::NotImplemented), 0, {}},
                               nameResponse(9, kName)})}},
        Exchange{"OtherMethodOnStatusDevice",
                 "Faulty",
                 {commandPdu({{5, 1, 2, 1, 1, {0, 0}}})},
                 {responsePdu({{5, std::uint8_t(Status::NotImplemented), 0, {}}})}},
        Exchange{"KeepAliveSeconds", kName, {encodeKeepAliveSeconds(5)}, {encodeKeepAliveSeconds(5)}},
        Exchange{
            "KeepAliveMilliseconds", "Empty", {encodeKeepAliveMilliseconds(1500)}, {encodeKeepAliveMilliseconds(1500)}},
        // The answer to the second proves the first was read and deliberately not answered.
        Exchange{"NoAnswerWithoutResponseRequired",
                 kName,
                 {concat({commandPdu({getDeviceName(1)}, false), commandPdu({getDeviceName(2)})})},
                 {responsePdu({nameResponse(2, kName)})},
                 Exchange::After::Quiet},
        Exchange{"IncomingNotificationIgnored",
                 kName,
                 {concat({Bytes{0x3b, 0, 1, 0, 0, 0, 0x11, 2, 0, 1, 0, 0, 0, 8, 1, 2, 3, 4}, kGetName42})},
                 {responsePdu({nameResponse(42, kName)})},
                 Exchange::After::Quiet},
        Exchange{"TwoPdusInOneWrite",
                 kName,
                 {concat({commandPdu({getDeviceName(1)}), encodeKeepAliveSeconds(3)})},
                 {responsePdu({nameResponse(1, kName)}), encodeKeepAliveSeconds(3)}},
        Exchange{
            "PduSplitAcrossWrites",
            kName,
            {Bytes(kGetName42.begin(), kGetName42.begin() + 1), Bytes(kGetName42.begin() + 1, kGetName42.begin() + 12),
             Bytes(kGetName42.begin() + 12, kGetName42.end())},
            {responsePdu({nameResponse(42, kName)})}},
        Exchange{"SplitAndJoinedAtOnce",
                 kName,
                 {Bytes(kGetName42.begin(), kGetName42.begin() + 20),
                  concat({Bytes(kGetName42.begin() + 20, kGetName42.end()), commandPdu({getDeviceName(43)})})},
                 {responsePdu({nameResponse(42, kName)}), responsePdu({nameResponse(43, kName)})}},
        Exchange{"MalformedPduClosesAfterEarlierAnswers",
                 kName,
                 {concat({kGetName42, kBadSync})},
                 {responsePdu({nameResponse(42, kName)})},
                 Exchange::After::Closed},
        Exchange{"OversizedPduCloses",
                 kName,
                 {Bytes{0x3b, 0, 1, 0xff, 0xff, 0xff, 0xff, 1, 0, 1}},
                 {},
                 Exchange::After::Closed},
        Exchange{"SilentNeverAnswers", "Quiet", {kGetName42, encodeKeepAliveSeconds(1)}, {}, Exchange::After::Quiet},
        Exchange{"CloseClosesRightAway", "Closer", {}, {}, Exchange::After::Closed}),
    [](const auto& info) { return std::string(info.param.label); });

// Each answer from the "garbage" device must start with a byte other than kSyncByte. After that
// first byte is checked, the rest of the answer is drained until 50 ms pass with nothing, so the
// next round's first byte belongs to the next answer.
TEST_F(EmulatorExchange, GarbageIsNeverAPdu) {
  auto client = connect("Noise");
  for (std::uint32_t handle = 1; handle <= 3; ++handle) {
    client->write(commandPdu({getDeviceName(handle)}));
    Bytes first;
    ASSERT_EQ(client->readExactly(1, first, Clock::now() + kReplyDeadline), Client::Read::Ok);
    EXPECT_NE(first[0], kSyncByte);
    std::this_thread::sleep_for(50ms);  // let the rest of this answer arrive before the next ask
    Bytes rest;
    // Ends on Timeout or Closed. A close would make the next round's one-byte read fail.
    while (client->readExactly(1, rest, Clock::now() + 50ms) == Client::Read::Ok) {
    }
  }
}

// Decodes the reply with the codec instead of comparing bytes, so the UTF-8 name must also survive
// readString.
TEST_F(EmulatorExchange, NameDecodesWithTheCodec) {
  auto client = connect(kName);
  client->write(kGetName42);
  const auto reply = client->readPdu();
  ASSERT_TRUE(reply);
  const Pdu pdu = decodePdu(*reply);
  ASSERT_EQ(pdu.responses.size(), 1u);
  EXPECT_EQ(statusName(pdu.responses[0].status), "OK");
  // readString advances offset past the string it reads, so starting at 0 reads the first
  // parameter.
  std::size_t offset = 0;
  EXPECT_EQ(readString(pdu.responses[0].parameters, offset), kName);
}

TEST_F(EmulatorExchange, ServesManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  // Even indices connect to kName and odd ones to "Empty", so five connections span two devices.
  // Index 3, for example, sends handle 103 and expects an empty name.
  for (int i = 0; i < 5; ++i) clients.push_back(connect(i % 2 ? "Empty" : kName));
  // Ask in reverse order of connecting so no connection is served just because it came first.
  for (std::size_t i = clients.size(); i-- > 0;) clients[i]->write(commandPdu({getDeviceName(std::uint32_t(100 + i))}));
  // Replies are collected in connecting order, each matched against the handle its own connection
  // sent.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto reply = clients[i]->readPdu();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(*reply, responsePdu({nameResponse(std::uint32_t(100 + i), i % 2 ? "" : kName)})) << i;
  }
}

// The bystander connects before the malformed PDU and the newcomer after it. Both must still be
// answered, showing that the close hit only the offending connection and the listener stays open.
TEST_F(EmulatorExchange, MalformedPduClosesOnlyItsOwnConnection) {
  auto bystander = connect(kName);
  auto offender = connect(kName);
  offender->write(kBadSync);
  // kBadSync is written alone, so the connection must close without any reply.
  EXPECT_EQ(offender->probe(Clock::now() + kReplyDeadline), Client::Read::Closed);
  auto newcomer = connect(kName);
  for (Client* client : {bystander.get(), newcomer.get()}) {
    client->write(kGetName42);
    const auto reply = client->readPdu();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, responsePdu({nameResponse(42, kName)}));
  }
}

// A publishing emulator whose Avahi client cannot reach any daemon: this must never
// announce anything on the real network, and must go on serving.
TEST(EmulatorProcessTest, ReportsMissingAvahiAndObeysStdinCommands) {
  // The system bus address names a socket path that does not exist, so the Avahi client cannot
  // connect. The emulator must report this and still serve both devices.
  EmulatorProcess process({"--device", "Pub", "--publish", "_oca._tcp", "--txt", "model=x", "--device", "Plain"},
                          {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarn-test-bus"}});
  const auto devices = process.waitReady();
  ASSERT_EQ(devices.size(), 2u);
  const auto avahi = process.readLine();
  ASSERT_TRUE(avahi);
  // rfind with position 0 can only match at the start, which makes this a prefix check for the
  // tab-separated error line.
  EXPECT_EQ(avahi->rfind("avahi-error\t", 0), 0u) << *avahi;

  Client client(devices[0].address, devices[0].port);
  client.write(kGetName42);
  const auto reply = client.readPdu();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, responsePdu({nameResponse(42, "Pub")}));

  // Each command is paired with the expected start of its stdout answer. An "ok" answer must be
  // the whole line, while "error " is matched as a prefix because the error text follows it.
  const std::pair<std::string, std::string> commands[] = {
      {"txt 0 model=y serial=7", "ok"},  // kept for when publishing works
      {"withdraw 0", "ok"},
      {"publish 0", "error "},
      {"txt 1 a=b", "error "},  // Plain has nothing to publish
      {"publish 2", "error "},
      {"withdraw 0 extra", "error "},
      {"txt 0 =novalue", "error "},
      {"frobnicate", "error "},
      {"quit", "ok"},
  };
  for (const auto& [command, answer] : commands) {
    process.send(command);
    const auto line = process.readLine();
    ASSERT_TRUE(line) << command;
    EXPECT_EQ(line->substr(0, answer.size()), answer) << command << " -> " << *line;
    if (answer == "ok") {
      EXPECT_EQ(*line, "ok") << command;
    }
  }
  // After "quit" the process must exit by itself with status 0.
  const int status = process.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each signal gets a fresh process, since one signal ends the process it is sent to.
TEST(EmulatorProcessTest, OutlivesStdinEofAndStopsCleanlyOnSignals) {
  for (const int sig : {SIGTERM, SIGINT}) {
    EmulatorProcess process({"--device", "A"});
    const auto devices = process.waitReady();
    // Closing stdin gives the emulator end of file on its command input, and it must go on
    // serving.
    process.closeStdin();
    std::this_thread::sleep_for(50ms);  // give it the chance to (wrongly) stop on EOF
    Client client(devices[0].address, devices[0].port);
    client.write(kGetName42);
    ASSERT_TRUE(client.readPdu()) << "stopped serving after stdin EOF";
    process.signal(sig);
    const int status = process.wait();
    // WIFEXITED requires a normal exit with status 0, rather than death by the signal itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << " status " << status;
  }
}

// A file for a process's stderr, removed with it.
class StderrFile {
 public:
  // mkstemp replaces the XXXXXX in path_ in place, so path_ then names the created file. The
  // descriptor is closed at once, and the empty file stays for the child process to write into.
  StderrFile() : path_(testing::TempDir() + "emulator-stderr-XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
  }
  // Removes the file when the object goes away. Copying is deleted so the file is unlinked only
  // once.
  ~StderrFile() { ::unlink(path_.c_str()); }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  const std::string& path() const { return path_; }
  // Reads the whole file afresh on every call, so it sees whatever the child has written so far.
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The text once it holds `expected`, or what it holds at the deadline.
  std::string waitFor(const std::string& expected) const {
    // Polls every 10 ms up to kReplyDeadline. Callers compare the result with the expected text,
    // so a timeout shows up as a mismatch that prints what was there.
    const auto deadline = Clock::now() + kReplyDeadline;
    std::string now = text();
    while (now.find(expected) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      now = text();
    }
    return now;
  }

 private:
  std::string path_;
};

// User plus system CPU time the process has used, from /proc/<pid>/stat.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  // The command name, in parentheses, may hold spaces; the state (field 3) follows it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  // After the closing parenthesis the first token is field 3. Eleven tokens (fields 3 to 13) are
  // skipped, so the next two reads give utime (field 14) and stime (field 15), both counted in
  // clock ticks.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Ticks are converted with the kernel's tick rate. At 100 ticks per second, utime + stime = 25
  // gives 250 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Compared as a whole string with the emulator's stderr, so it must match character for character.
const std::string kLongLineMessage =
    "tarn-device-emulator: stdin: a line longer than 65536 bytes; no longer reading commands\n";

// Stdin that holds no commands, at its end at once or endless without a line break, is
// left alone: the device goes on answering, without a core spent on reading.
TEST(EmulatorProcessTest, StdinWithoutCommandsIsLeftAlone) {
  // /dev/null gives end of file at once and must leave stderr empty. /dev/zero supplies endless
  // bytes without a line break and must produce the long-line message exactly once.
  const std::pair<std::string, std::string> cases[] = {{"/dev/null", ""}, {"/dev/zero", kLongLineMessage}};
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    StderrFile errors;
    // The fourth argument feeds stdin from the given file and sends stderr to the temporary file.
    EmulatorProcess process({"--device", "A"}, {}, TARN_EMULATOR_PATH, {input, errors.path()});
    const auto devices = process.waitReady();
    // For /dev/zero, waiting for the message first shows that the reader has given up before CPU
    // time is sampled.
    if (!message.empty()) ASSERT_EQ(errors.waitFor(message), message);
    // A reader that spun would take about all of a core over this while; what the start
    // took, which a sanitizer or a busy machine lengthens, is not counted.
    const auto idleFrom = cpuTime(process.pid());
    std::this_thread::sleep_for(1s);
    // Under half a second of CPU over one second of wall time. A reader spinning on /dev/zero or
    // on end of file would come close to the full second.
    EXPECT_LT(cpuTime(process.pid()) - idleFrom, 500ms);
    Client client(devices[0].address, devices[0].port);
    client.write(kGetName42);
    ASSERT_TRUE(client.readPdu()) << "stopped serving";
    // An exact match, so the message must appear once and nothing else may be written.
    EXPECT_EQ(errors.text(), message);
  }
}

// A command line of 64 KiB is still read; one byte more is dropped, with one message, and
// ends the reading: the "quit" after it is never seen.
TEST(EmulatorProcessTest, DropsAnOverlongStdinLineAndReadsNoFurther) {
  StderrFile errors;
  EmulatorProcess process({"--device", "A"}, {}, TARN_EMULATOR_PATH, {.stderrTo = errors.path()});
  const auto devices = process.waitReady();
  // A line of exactly 65536 bytes is still accepted: the whole line comes back inside the
  // unknown-command error.
  process.send(std::string(65536, 'x'));
  const auto answer = process.readLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "error unknown command '" + std::string(65536, 'x') + "'");

  // One byte over the limit. The "quit" that follows must never be acted on.
  process.send(std::string(65537, 'y') + "\nquit");
  EXPECT_EQ(errors.waitFor(kLongLineMessage), kLongLineMessage);
  Client client(devices[0].address, devices[0].port);
  client.write(kGetName42);
  ASSERT_TRUE(client.readPdu()) << "stopped serving";
  // exitStatus is empty while the process runs, so a value here would mean quit was read.
  EXPECT_FALSE(process.exitStatus()) << "quit was read";
}

TEST(EmulatorProcessTest, RejectsBadCommandLines) {
  // Each command line must be refused: no arguments, a port without a device, a device without a
  // name, an unknown behaviour, a status beyond one byte, a non-numeric delay, a port above 65535,
  // an unaccepted service type, an unknown option, a name that is not valid UTF-8, and a name
  // holding a tab.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "1"},
      {"--device"},
      {"--device", "A", "--behaviour", "loud"},
      {"--device", "A", "--behaviour", "status:256"},
      {"--device", "A", "--behaviour", "slow:x"},
      {"--device", "A", "--port", "70000"},
      {"--device", "A", "--publish", "_http._tcp"},
      {"--device", "A", "--frobnicate", "1"},
      {"--device", "\xff"},
      {"--device", "tab\there"},
  };
  for (const auto& args : cases) {
    EmulatorProcess process(args);
    // Refusal must happen before anything, a ready line included, is printed on stdout.
    EXPECT_FALSE(process.readLine()) << "printed something for " << testing::PrintToString(args);
    const int status = process.wait();
    // Exit status 2 marks a bad command line, distinct from the status 1 of a port already in use.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << testing::PrintToString(args);
  }
}

TEST(EmulatorProcessTest, FailsWhenThePortIsTaken) {
  EmulatorProcess first({"--device", "A"});
  const auto devices = first.waitReady();
  // Asks the second emulator for the port the first one already listens on, so its listener cannot
  // be set up.
  EmulatorProcess second({"--device", "B", "--port", std::to_string(devices[0].port)});
  EXPECT_FALSE(second.readLine());
  const int status = second.wait();
  // Exit status 1, with no ready line printed before it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace aes70
