// The program's end: ProgramCore::shutdown with the core at work, and the tools, which end
// through it (tarn-discover) or drain the background the same way (tarn-probe), returning
// from main with their usual status. Memory faults at the end show under the sanitizer
// build, which runs these too.
//
// The cases on the tests' seams (fake browsers and prober, the server on a free port) run
// anywhere. Those with the machine's DNS-SD or the real port range run only inside
// tests/e2e/netns/with-avahi.sh; elsewhere they skip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "TarnManager/app/ProgramCore.h"
#include "platform/http/HTTPServer.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/GLibMainContext.h"
#include "tests/LocalAPIServer/APIServerManagerAccess.h"
#include "tests/discovery/RegistryHarness.h"
#include "tests/http/RawClient.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/TempDirectory.h"

extern char** environ;

namespace tarn::test {
namespace {

using http::testing::RawClient;
using tcp = boost::asio::ip::tcp;

const std::string stoppingLine = "🛑 Stopping mDNS discovery...";
const std::string stoppedLine = "✅ mDNS discovery stopped";

// A file of this process's thread `tid` under /proc/self/task; empty once the thread has
// gone. Read with read(2): a thread that went after the listing answers ESRCH there.
std::string taskFile(pid_t tid, const char* name) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t size = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// The threads of this process that have not begun to exit, by id. pthread_join returns
// once the kernel has cleared the thread's id on its way out, but the thread stays listed
// in /proc/self/task until that way has ended, which on a busy machine can be later; the
// kernel sets PF_EXITING in its flags (field 9 of its stat line) before it clears the id.
// ThreadSanitizer's runtime starts a thread of its own together with the process's first
// one; one thread started and joined before the first look makes that helper part of
// every one.
std::set<pid_t> liveThreads() {
  static const bool runtimeThreadsStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadsStarted;
  constexpr unsigned long exiting = 0x4;  // PF_EXITING
  std::set<pid_t> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    const std::string stat = taskFile(tid, "stat");
    if (stat.empty()) continue;
    // The command name in brackets may hold spaces; the fields after it start at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0, terminal = 0, terminalGroup = 0;
    unsigned long flags = 0;
    fields >> state >> parent >> group >> session >> terminal >> terminalGroup >> flags;
    if (fields && (flags & exiting) == 0) threads.insert(tid);
  }
  return threads;
}

// The threads alive now that were not in `before`, each by its name and id; empty when
// there are none.
std::string threadsBesides(const std::set<pid_t>& before) {
  std::string names;
  for (const pid_t tid : liveThreads()) {
    if (before.contains(tid)) continue;
    std::string name = taskFile(tid, "comm");
    if (name.ends_with('\n')) name.pop_back();
    names += (names.empty() ? "" : ", ") + name + " (" + std::to_string(tid) + ")";
  }
  return names;
}

bool containsLine(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

// A line the program's end may log: the stop of discovery, or the failure of a probe
// attempt that was under way, which ends by its own time-out and may still report it.
// Which attempt that is depends on how far the probes have got, later on a busy machine.
bool isEndLine(const std::string& line) {
  return line == stoppingLine || line == stoppedLine ||
         (line.starts_with("⚠️ Probe attempt ") && line.find("/3 failed for ") != std::string::npos);
}

// Waits on the main actor until `done` holds; false when it never does. The bound only
// keeps a broken case from hanging.
Awaitable<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 20000 && !done(); ++i) co_await sleepFor(1ms);
  co_return done();
}

// The main actor a case runs on: an io_context, as the tools have it, or a GLib main
// context iterated on the test's thread, as the window has it.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual Executor executor() = 0;
  // Runs `scenario` on the main actor until it has ended, and rethrows what it threw.
  virtual void run(std::function<Awaitable<void>()> scenario) = 0;
};

class IoMain : public MainLoop {
 public:
  Executor executor() override { return io_.get_executor(); }
  void run(std::function<Awaitable<void>()> scenario) override {
    std::exception_ptr error;
    asio::co_spawn(io_, scenario(), [&](std::exception_ptr e) {
      error = e;
      io_.stop();
    });
    io_.run();
    io_.restart();
    if (error) std::rethrow_exception(error);
  }

 private:
  asio::io_context io_;
};

class GLibMain : public MainLoop {
 public:
  ~GLibMain() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Executor executor() override { return main_->get_executor(); }
  void run(std::function<Awaitable<void>()> scenario) override {
    std::exception_ptr error;
    asio::co_spawn(executor(), scenario(), [&](std::exception_ptr e) {
      error = e;
      g_main_loop_quit(loop_);
    });
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
    if (error) std::rethrow_exception(error);
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::unique_ptr<GLibMainContext> main_ = std::make_unique<GLibMainContext>(context_);
};

enum class MainKind { io, glib };

std::string kindName(const ::testing::TestParamInfo<MainKind>& info) {
  return info.param == MainKind::io ? "IoContext" : "GLibMainContext";
}

// Calls a function with every log line, on the thread that logs it, after the lines have
// gone where they went before.
class LogWatch {
 public:
  LogWatch() {
    previous_ = setLogSink([this](std::string_view line) {
      if (previous_) previous_(line);
      std::lock_guard lock(mutex_);
      if (onLine_) onLine_(line);
    });
  }
  ~LogWatch() { setLogSink(std::move(previous_)); }
  void onLine(std::function<void(std::string_view)> f) {
    std::lock_guard lock(mutex_);
    onLine_ = std::move(f);
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::function<void(std::string_view)> onLine_;
};

// A core on the tests' seams: fake browsers and prober, probes on the real background
// pool, the server on a free port of its own.
class ShutdownTest : public ::testing::TestWithParam<MainKind> {
 protected:
  void SetUp() override {
    // Threads that an earlier case in this process left idle end first: they are not this
    // case's to end.
    joinBackgroundPool(std::chrono::steady_clock::now());
    http::joinConnectionLoops(std::chrono::steady_clock::now());
    threadsBefore = liveThreads();
    build();
  }

  // A fresh main actor and core, with fresh fakes.
  void build() {
    browsers.made.clear();
    prober = std::make_shared<FakeDeviceNameProber>();
    log.clear();
    if (GetParam() == MainKind::io) {
      main = std::make_unique<IoMain>();
    } else {
      main = std::make_unique<GLibMain>();
    }
    core = ProgramCore::create({
        .mainExecutor = main->executor(),
        .backgroundExecutor = backgroundPool().get_executor(),
        .makeBrowser = browsers.factory(),
        .makeProber = [p = prober] { return p; },
    });
    core->serverManager()->configureServer = [this](LocalAPIServer& server) {
      server.portOrder = [this] {
        if (onPortSearch) onPortSearch();
        return std::vector<std::uint16_t>{pinnedPort};
      };
    };
  }

  // Releases the core and the main actor, then expects that nothing else held them and that
  // every thread the case started has ended.
  void expectNothingLeft() {
    std::weak_ptr<ProgramCore> weakCore = core;
    std::weak_ptr<MDNSServiceDiscovery> weakRegistry = core->registry();
    std::weak_ptr<APIServerManager> weakManager = core->serverManager();
    core.reset();
    EXPECT_TRUE(weakCore.expired());
    EXPECT_TRUE(weakRegistry.expired()) << "something in the background still holds the registry";
    EXPECT_TRUE(weakManager.expired()) << "something in the background still holds the server manager";
    main.reset();
    EXPECT_EQ(threadsBesides(threadsBefore), "") << "threads the case started are left";
  }

  // The actual port of the core's HTTP server.
  std::uint16_t serverPort() const { return APIServerManagerAccess::server(*core->serverManager())->server->port(); }

  std::set<pid_t> threadsBefore;
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober;
  CapturedLog log;
  LogWatch watch;
  std::unique_ptr<MainLoop> main;
  std::shared_ptr<ProgramCore> core;
  std::uint16_t pinnedPort = 0;  // any free one
  std::function<void()> onPortSearch;
};

// Probes holding on background threads, a started server with a connection open, and
// discovery running: after shutdown all of it has ended, quietly, and again is harmless.
TEST_P(ShutdownTest, ARunningCoreEndsEveryTaskAndThreadAndLogsOnlyTheStopOfDiscovery) {
  const BrowseResult amp = service("Amp", "_oca._tcp.");
  const BrowseResult rack = service("Rack", "_oca._udp.");
  const std::string desk = "manual:10.0.0.9:50000:tcp";
  std::vector<Task> probeTasks;
  Task serverTask;
  std::uint16_t port = 0;
  std::atomic<bool> answered{false};
  std::optional<std::string> afterAnswer;
  std::thread client;
  Lines shutdownLines, laterLines;

  main->run([&]() -> Awaitable<void> {
    co_await core->startUp();
    port = serverPort();
    browsers.made.at(0)->deliver({amp}, {added(amp)});
    browsers.made.at(1)->deliver({rack}, {added(rack)});
    core->registry()->addManualEntry("Desk", "10.0.0.9", 50000, TransportProtocol::tcp);
    EXPECT_TRUE(co_await eventually([&] {
      return prober->heldCount(idOf(amp)) == 1 && prober->heldCount(idOf(rack)) == 1 && prober->heldCount(desk) == 1;
    }));
    // A kept-alive connection whose request hopped to the main actor, idle now.
    client = std::thread([&] {
      RawClient connection(port);
      connection.send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
      if (!connection.readResponse()) return;
      answered = true;
      afterAnswer = connection.readUntilClosed();
    });
    EXPECT_TRUE(co_await eventually([&] { return answered.load(); }));
    for (const auto& [id, task] : RegistryAccess::proberTasks(*core->registry())) probeTasks.push_back(task);
    serverTask = APIServerManagerAccess::serverTask(*core->serverManager());
    log.clear();

    co_await core->shutdown();
    shutdownLines = log.lines();
    log.clear();
    co_await core->shutdown();
    co_await core->activate();
    co_await core->startUp();
    laterLines = log.lines();
  });
  client.join();

  EXPECT_EQ(shutdownLines, (Lines{stoppingLine, stoppedLine})) << joined(shutdownLines);
  EXPECT_EQ(laterLines, Lines{}) << joined(laterLines);
  EXPECT_TRUE(core->isShutDown());

  ASSERT_EQ(probeTasks.size(), 3u);
  for (const auto& task : probeTasks) EXPECT_TRUE(task.finished());
  for (const auto& id : {idOf(amp), idOf(rack), desk}) EXPECT_EQ(prober->heldCount(id), 0) << id;
  EXPECT_TRUE(RegistryAccess::proberTasks(*core->registry()).empty());
  EXPECT_FALSE(core->registry()->isDiscovering());
  ASSERT_EQ(browsers.made.size(), 2u);  // no restart of discovery by the late activation
  for (const auto& browser : browsers.made) {
    EXPECT_EQ(browser->cancelCount, 1);
    EXPECT_FALSE(browser->resultsHandler);
  }

  EXPECT_TRUE(serverTask.finished());
  EXPECT_EQ(APIServerManagerAccess::server(*core->serverManager()), nullptr);
  EXPECT_FALSE(APIServerManagerAccess::isServerRunning(*core->serverManager()));
  EXPECT_EQ(afterAnswer, "") << "the open connection was not closed";
  EXPECT_THROW(RawClient{port}, std::runtime_error) << "the port still takes connections";

  expectNothingLeft();
}

// A listening socket that makes a port busy, as HTTPServer binds it: dual-stack where the
// machine has IPv6.
struct BusyPort {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  BusyPort() {
    boost::system::error_code error;
    acceptor.open(tcp::v6(), error);
    if (!error) {
      acceptor.set_option(asio::ip::v6_only(false));
      acceptor.bind({tcp::v6(), 0});
    } else {
      acceptor.open(tcp::v4());
      acceptor.bind({tcp::v4(), 0});
    }
    acceptor.listen();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Shutdown while the start-up task waits for its server: the task ends without starting
// discovery or saying more, whichever point of the server's start the shutdown meets.
TEST_P(ShutdownTest, AStartUpWaitingForItsServerEndsWithoutStartingDiscovery) {
  BusyPort busy;
  struct Case {
    const char* when;
    // The shutdown sets off as the port search begins, or at the first log line holding this.
    std::string atLine;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"as the port search begins", {}, 0},
      {"as the start-up begins to wait", "🔵 Waiting for server to listen...", 0},
      {"once the search has found no port", "❌ Background server error: ", busy.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    if (&c != &cases[0]) build();
    pinnedPort = c.port;
    std::atomic<bool> shutdownStarted{false};
    std::atomic<std::size_t> linesBefore{0};
    // From any thread: the shutdown itself starts on the main actor, before anything that
    // thread does next could reach it.
    auto startShutdown = [&, main = main->executor(), program = std::weak_ptr<ProgramCore>(core)] {
      if (shutdownStarted.exchange(true)) return;
      linesBefore = log.lines().size();
      if (auto p = program.lock()) asio::co_spawn(main, p->shutdown(), asio::detached);
    };
    onPortSearch = c.atLine.empty() ? std::function<void()>(startShutdown) : nullptr;
    watch.onLine([&, atLine = c.atLine](std::string_view line) {
      if (!atLine.empty() && line.find(atLine) != std::string_view::npos) startShutdown();
    });

    Task startUp;
    main->run([&]() -> Awaitable<void> {
      // As the window starts it: a task of its own, which it does not await.
      startUp = spawnTask(main->executor(), [program = core] { return program->startUp(); });
      EXPECT_TRUE(co_await eventually([&] { return shutdownStarted.load(); }));
      co_await core->shutdown();
      EXPECT_TRUE(co_await eventually([&] { return startUp.finished(); })) << "the start-up task never ended";
    });
    watch.onLine(nullptr);

    const Lines all = log.lines();
    const Lines after(all.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore.load(), all.size())), all.end());
    for (const char* unwanted : {"🟢 Starting mDNS discovery...", "🔵 Server is listening!",
                                 "❌ Server failed to start", "❌ Error type", "✅ Server ready at"}) {
      EXPECT_FALSE(containsLine(after, unwanted)) << unwanted << "\n" << joined(all);
    }
    EXPECT_TRUE(browsers.made.empty());
    EXPECT_FALSE(core->serverManager()->serverURL->has_value());
    EXPECT_EQ(APIServerManagerAccess::server(*core->serverManager()), nullptr);
    expectNothingLeft();
  }
}

INSTANTIATE_TEST_SUITE_P(OnEitherMainActor, ShutdownTest, ::testing::Values(MainKind::io, MainKind::glib), kindName);

// ---------------------------------------------------------------------------------------
// The tools.

struct ToolRun {
  int exitStatus = -1;  // -1: it did not exit by itself
  Lines lines;          // standard output
  std::string errors;   // standard error
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a tool to its end with its output in files. A tool that never ends is killed (a
// guard against a hang, not a measure of time).
ToolRun runTool(const std::string& program, std::vector<std::string> args) {
  const auto dir = makeTempDirectory("tarn-shutdown-test-");
  const auto out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << program << " did not end";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  std::istringstream lines(readFile(out));
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  run.errors = readFile(err);
  std::filesystem::remove_all(dir);
  return run;
}

// What the sanitizers print when they find a fault, a leak included.
bool hasSanitizerReport(const std::string& errors) {
  return errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// One attempt each: refused, answered and unanswered (the connection stays open until
// the attempt's own time-out). Each time the tool returns its usual status from main.
TEST(ToolEndTest, TarnProbeReturnsItsStatusAfterItsBackgroundWorkHasEnded) {
  EmulatorProcess emulator({"--device", "Stage Left", "--device", "Mute", "--behaviour", "silent"});
  const auto devices = emulator.waitReady();
  struct Case {
    const char* what;
    std::uint16_t port;
    int exitStatus;
    std::string lastLine;
  };
  const Case cases[] = {
      {"nothing listens", closedPort(), 1, "error: OCP.1 connection timed out"},
      {"the device answers", devices[0].port, 0, "Stage Left\t127.0.0.1:" + std::to_string(devices[0].port) + " (tcp)"},
      {"the device never answers", devices[1].port, 1, "error: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = runTool(TARN_PROBE_PATH, {"127.0.0.1", std::to_string(c.port)});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << joined(run.lines) << run.errors;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.lastLine);
    EXPECT_FALSE(hasSanitizerReport(run.errors)) << run.errors;
  }
}

// ---------------------------------------------------------------------------------------
// Inside a network namespace of its own: the machine's DNS-SD and the real port range.

class InNamespaceShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TARN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/e2e/netns/with-avahi.sh";
    joinBackgroundPool(std::chrono::steady_clock::now());
    http::joinConnectionLoops(std::chrono::steady_clock::now());
    threadsBefore = liveThreads();
    emulator.emplace(std::vector<std::string>{"--device", announcedName, "--behaviour", "silent", "--publish",
                                              "_oca._tcp", "--txt", "model=TARN-9", "--device", "Shutdown Silent",
                                              "--behaviour", "silent"});
    silentPort = emulator->waitReady().at(1).port;
    const auto giveUp = Clock::now() + 60s;  // a guard against a hang
    while (auto line = emulator->readLine(giveUp)) {
      if (*line == "published\t0\t_oca._tcp") return;
    }
    FAIL() << "the device was never announced";
  }

  // Whether a log shows both browsers ready and every probe of the cases here under way:
  // connected to the announced device and to the silent manual entry (both named after
  // their host), and begun for the refused one. Both manual entries begin their first
  // attempt at once; on a busy machine the refused one may have begun a later one by the
  // time the rest is there.
  bool allUnderWay(const Lines& lines) const {
    return containsLine(lines, "✅ Browser [_oca._tcp.]: Ready") &&
           containsLine(lines, "✅ Browser [_oca._udp.]: Ready") &&
           containsLine(lines, "✅ Connected to " + announcedName) &&
           std::count(lines.begin(), lines.end(), "🔌 Connecting to 127.0.0.1...") >= 2 &&
           containsLine(lines, "✅ Connected to 127.0.0.1");
  }

  const std::string announcedName = "Shutdown Announced";
  const std::string announcedId = announcedName + "._oca._tcp.local.";
  std::set<pid_t> threadsBefore;
  std::optional<EmulatorProcess> emulator;
  std::uint16_t silentPort = 0;
};

// The program's own core, with probes under way in each of their phases: resolving and
// connected to a device found through DNS-SD, connected to a silent manual entry, and
// retrying a refused one.
TEST_F(InNamespaceShutdownTest, ARealCoreWithProbesUnderWayEndsWhole) {
  CapturedLog log;
  IoMain main;
  auto core = ProgramCore::create(main.executor());
  const std::uint16_t refusedPort = closedPort();
  std::vector<Task> probeTasks;
  Lines shutdownLines;
  main.run([&]() -> Awaitable<void> {
    co_await core->startUp();
    core->registry()->addManualEntry("127.0.0.1", "127.0.0.1", silentPort, TransportProtocol::tcp);
    core->registry()->addManualEntry("127.0.0.1", "127.0.0.1", refusedPort, TransportProtocol::tcp);
    EXPECT_TRUE(co_await eventually([&] {
      return core->registry()->tcpDevices().contains(announcedId) && allUnderWay(log.lines());
    })) << joined(log.lines());
    for (const auto& [id, task] : RegistryAccess::proberTasks(*core->registry())) probeTasks.push_back(task);
    log.clear();
    co_await core->shutdown();
    shutdownLines = log.lines();
  });

  ASSERT_EQ(probeTasks.size(), 3u);
  for (const auto& task : probeTasks) EXPECT_TRUE(task.finished());
  for (const auto& line : shutdownLines) EXPECT_TRUE(isEndLine(line)) << line;
  EXPECT_TRUE(containsLine(shutdownLines, stoppedLine));

  std::weak_ptr<MDNSServiceDiscovery> registry = core->registry();
  core.reset();
  EXPECT_TRUE(registry.expired());
  EXPECT_EQ(threadsBesides(threadsBefore), "") << "a background, server or DNS-SD thread is left";
}

TEST_F(InNamespaceShutdownTest, TheToolsEndWithTheirUsualStatusAndOutput) {
  const std::string silent = "127.0.0.1:" + std::to_string(silentPort) + "/tcp";
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort()) + "/tcp";
  const std::string silentId = "manual:127.0.0.1:" + std::to_string(silentPort) + ":tcp";

  {
    // Ended by a signal once discovery and every probe are under way: then the list it
    // prints on its way out holds the manual entries, and only the end follows it.
    SCOPED_TRACE("tarn-discover ended by SIGTERM");
    const auto dir = makeTempDirectory("tarn-shutdown-test-");
    const auto errors = dir / "stderr";
    Lines lines;
    std::size_t endList = 0;
    int status = -1;
    {
      EmulatorProcess discover({"--manual", silent, "--manual", refused}, {}, TARN_DISCOVER_PATH,
                               {.stdinFrom = "/dev/null", .stderrTo = errors.string()});
      const auto giveUp = Clock::now() + 120s;  // a guard against a hang, not a measure of time
      while (!allUnderWay(lines)) {
        auto line = discover.readLine(giveUp);
        ASSERT_TRUE(line) << joined(lines);
        lines.push_back(std::move(*line));
      }
      endList = lines.size();
      discover.signal(SIGTERM);
      while (auto line = discover.readLine(giveUp)) lines.push_back(std::move(*line));
      ASSERT_LT(Clock::now(), giveUp) << "tarn-discover did not end\n" << joined(lines);
      status = discover.wait();
    }
    const std::string errorText = readFile(errors);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << joined(lines) << errorText;
    EXPECT_FALSE(hasSanitizerReport(errorText)) << errorText;
    const auto list = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(endList), lines.end(),
                                   [](const std::string& line) { return line.starts_with("devices: "); });
    ASSERT_NE(list, lines.end()) << joined(lines);
    EXPECT_NE(list->find(silentId), std::string::npos) << *list;
    const Lines afterList(list + 1, lines.end());
    EXPECT_TRUE(containsLine(afterList, stoppedLine)) << joined(lines);
    for (const auto& line : afterList) EXPECT_TRUE(isEndLine(line)) << line;
  }

  {
    // Ended by its deadline, which runs from before its start-up and so meets it at any
    // point on a busy machine: the manual entries are listed, and discovery stops after the
    // list, exactly when discovery had started before it; nothing starts after it.
    SCOPED_TRACE("tarn-discover ended by --seconds");
    const ToolRun discover = runTool(TARN_DISCOVER_PATH, {"--seconds", "2", "--manual", silent, "--manual", refused});
    EXPECT_EQ(discover.exitStatus, 0) << joined(discover.lines) << discover.errors;
    EXPECT_FALSE(hasSanitizerReport(discover.errors)) << discover.errors;
    const auto list = std::find_if(discover.lines.begin(), discover.lines.end(),
                                   [](const std::string& line) { return line.starts_with("devices: "); });
    ASSERT_NE(list, discover.lines.end()) << joined(discover.lines);
    const Lines beforeList(discover.lines.begin(), list), afterList(list + 1, discover.lines.end());
    const bool started = containsLine(beforeList, "✅ mDNS discovery started");
    EXPECT_EQ(list->find(silentId) != std::string::npos, started) << *list << "\n" << joined(discover.lines);
    EXPECT_EQ(containsLine(afterList, stoppedLine), started) << joined(discover.lines);
    EXPECT_FALSE(containsLine(afterList, "✅ mDNS discovery started")) << joined(discover.lines);
    if (!started) EXPECT_FALSE(containsLine(afterList, "🔌 Connecting to ")) << joined(discover.lines);
  }

  const ToolRun probe = runTool(TARN_PROBE_PATH, {"--service", announcedName, "_oca._tcp"});
  EXPECT_EQ(probe.exitStatus, 1) << joined(probe.lines) << probe.errors;
  EXPECT_EQ(probe.lines,
            (Lines{"🔌 Connecting to " + announcedName + "...", "✅ Connected to " + announcedName, "error: timeout"}));
  EXPECT_FALSE(hasSanitizerReport(probe.errors)) << probe.errors;
}

}  // namespace
}  // namespace tarn::test
