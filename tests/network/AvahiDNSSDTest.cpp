// Runs against a real avahi-daemon: only inside tests/e2e/netns/with-avahi.sh, which gives
// the test a network namespace of its own (see there). Elsewhere every test skips.
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "BrowserLog.h"
#include "EntryGroupPublisher.h"
#include "PublishProcess.h"
#include "platform/network/AvahiDNSSD.h"

namespace tarn {
namespace {

using test::BrowserLog;
using test::EntryGroupPublisher;
using test::PublishProcess;
using Kind = BrowserState::Kind;
using Change = BrowseResultChange::Kind;

// Service type published and browsed in every test. The browser is given it with a trailing dot,
// and endpointText builds the full name from it: "X #1" gives "X #1._oca._tcp.local.".
const std::string kType = "_oca._tcp";

// Starts or stops the namespace's avahi-daemon; returns once it answers or is gone.
void runRigCommand(const char* variable) {
  // The variable holds a shell command from the environment. std::system returns its exit status,
  // and anything but 0 fails the assertion.
  const char* command = std::getenv(variable);
  ASSERT_NE(command, nullptr) << variable << " is not set";
  ASSERT_EQ(std::system(command), 0) << command;
}

// Instance names unique within the run: one daemon serves every test.
std::string uniqueName(const std::string& base) {
  // One counter for the whole process, so the first call gives "base #1" and each later call, from
  // any test, the next number. The daemon kept between tests thus never sees an instance name
  // twice.
  static int counter = 0;
  return base + " #" + std::to_string(++counter);
}

std::string endpointText(const std::string& name) {
  return name + "." + kType + ".local.";
}

// Counts results whose service name equals `name`. Every result must be a service endpoint, as
// asService() is dereferenced directly.
int resultsNamed(const std::vector<BrowseResult>& results, const std::string& name) {
  int n = 0;
  for (const auto& r : results) n += r.endpoint.asService()->name == name;
  return n;
}

// A resolution's outcome, for the test's thread to wait on.
struct Answer {
  // The future is taken once, at construction, and the promise can be set only once, so each
  // Answer serves a single resolution.
  std::promise<AvahiDNSSD::Resolution> promise;
  std::future<AvahiDNSSD::Resolution> future = promise.get_future();

  // The callback holds its own shared_ptr, so the Answer stays alive however late the resolver
  // calls it, even after the test has stopped waiting.
  static std::function<void(AvahiDNSSD::Resolution)> into(const std::shared_ptr<Answer>& answer) {
    return [answer](AvahiDNSSD::Resolution r) { answer->promise.set_value(std::move(r)); };
  }
  // Waits at most BrowserLog::kPatience; nothing means no answer came in time. get() consumes the
  // future, so call this once per Answer.
  std::optional<AvahiDNSSD::Resolution> wait() {
    if (future.wait_for(BrowserLog::kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

class AvahiDNSSDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (std::getenv("TARN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/e2e/netns/with-avahi.sh";
    runRigCommand("TARN_AVAHI_START");  // an earlier test may have stopped it
  }

  // A started browser of kType, reporting into `log`, once it is ready.
  std::shared_ptr<ServiceBrowser> readyBrowser(AvahiDNSSD& dnssd, BrowserLog& log) {
    // makeBrowser is given the type with a trailing dot, the absolute DNS form.
    auto browser = dnssd.makeBrowser(kType + ".");
    log.listenTo(*browser);
    browser->start();
    // A missing ready state is recorded as a failure, but the browser is still returned to the
    // caller.
    EXPECT_TRUE(log.waitForState(Kind::ready));
    return browser;
  }
};

TEST_F(AvahiDNSSDTest, ServiceIsOneResultWithItsTXTUntilWithdrawn) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = readyBrowser(*dnssd, log);
  const auto name = uniqueName("Stage Left");

  PublishProcess device(name, kType, 5000, {"model=TARN-X", "flag", "dup=first", "dup=second"});
  // The result is a pair: the batch the change arrived in, with its result list and changes, and
  // the change itself.
  const auto added = log.waitForChange(Change::added, name);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->second.result.endpoint.debugDescription(), endpointText(name));
  // A key without "=" comes out with an empty value, and of a key given twice only the first value
  // is kept.
  EXPECT_EQ(added->second.result.txtRecord, (TXTRecord{{"model", "TARN-X"}, {"flag", ""}, {"dup", "first"}}));
  EXPECT_EQ(resultsNamed(added->first.results, name), 1);
  // The added result arrives alone in its batch.
  EXPECT_EQ(added->first.changes.size(), 1u);

  device.withdraw();
  const auto removed = log.waitForChange(Change::removed, name);
  ASSERT_TRUE(removed);
  // Withdrawing must bring a removed change carrying the same result that was added, and the name
  // must leave the result list.
  EXPECT_EQ(removed->second.result, added->second.result);
  EXPECT_EQ(resultsNamed(removed->first.results, name), 0);

  // Counts added changes for this name across every batch seen, so a second added report for the
  // same instance fails the test.
  int addedCount = 0;
  for (const auto& batch : log.batches()) {
    for (const auto& change : batch.changes)
      addedCount += change.kind == Change::added && change.result.endpoint.asService()->name == name;
  }
  EXPECT_EQ(addedCount, 1);
  const auto states = log.states();
  ASSERT_GE(states.size(), 2u);
  // The first two states are setup then ready, both without an error.
  EXPECT_EQ(states[0], (BrowserState{Kind::setup, {}}));
  EXPECT_EQ(states[1], (BrowserState{Kind::ready, {}}));
}

TEST_F(AvahiDNSSDTest, TXTRecordKeepsItsBytesAndItsChangeArrivesAsChanged) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = readyBrowser(*dnssd, log);
  const auto name = uniqueName("Bad Bytes");

  // The strings include a value byte (0xE9) and a key byte (0xFF) that are not valid UTF-8.
  EntryGroupPublisher device(name, kType, 5001, {"model=TARN-1", "name=Caf\xE9", "\xFFkey=v"});
  const auto added = log.waitForChange(Change::added, name);
  ASSERT_TRUE(added);
  // The lone 0xE9 byte in the value is passed through unchanged.
  EXPECT_EQ(added->second.result.txtRecord,
            (TXTRecord{{"model", "TARN-1"}, {"name", "Caf\xE9"}}));  // the ill-formed key left out

  device.updateTXT({"model=TARN-2"});
  const auto changed = log.waitForChange(Change::changed, name);
  ASSERT_TRUE(changed);
  // A TXT update arrives as a single changed entry carrying the earlier result as oldResult and
  // the same endpoint, rather than as a removal and an addition.
  EXPECT_EQ(changed->second.oldResult, added->second.result);
  EXPECT_EQ(changed->second.result.endpoint, added->second.result.endpoint);
  EXPECT_EQ(changed->second.result.txtRecord, (TXTRecord{{"model", "TARN-2"}}));
  EXPECT_EQ(resultsNamed(changed->first.results, name), 1);
}

TEST_F(AvahiDNSSDTest, DaemonGoneRemovesEverythingAndBrowsingResumesWhenItIsBack) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = readyBrowser(*dnssd, log);
  const auto first = uniqueName("Restart A"), second = uniqueName("Restart B");
  {
    PublishProcess a(first, kType, 5002, {"model=TARN"}), b(second, kType, 5003, {"model=TARN"});
    ASSERT_TRUE(log.waitForChange(Change::added, first));
    ASSERT_TRUE(log.waitForChange(Change::added, second));
    // Positions taken before the daemon stops; the waits below are given them, so states and
    // batches from before cannot satisfy them.
    const auto statesBefore = log.states().size(), batchesBefore = log.batches().size();

    runRigCommand("TARN_AVAHI_STOP");
    const auto waiting = log.waitForState(Kind::waiting, statesBefore);
    ASSERT_TRUE(waiting);
    // Losing a daemon that was there gives this error; a browser that never reached one gets
    // "Daemon not running", as a later test checks.
    EXPECT_EQ(waiting->error, "Daemon connection failed");
    // The daemon's whole view goes at once: one batch removes every result.
    const auto removed = log.waitForChange(Change::removed, first, batchesBefore);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->first.results.empty());
    // Both removals are in that single batch, first before second, and the result list is left
    // empty.
    ASSERT_EQ(removed->first.changes.size(), 2u);
    EXPECT_EQ(removed->first.changes[0].result.endpoint.debugDescription(), endpointText(first));
    EXPECT_EQ(removed->first.changes[1].result.endpoint.debugDescription(), endpointText(second));
    // Exactly one batch followed the stop, so no separate removal batches trickle in afterwards.
    EXPECT_EQ(log.batches().size(), batchesBefore + 1);

    // Without a client a resolution fails at once, with the reason the browser waits for.
    auto answer = std::make_shared<Answer>();
    dnssd->resolveService(*Endpoint::service(first, kType, "local").asService(), Answer::into(answer));
    const auto resolution = answer->wait();
    ASSERT_TRUE(resolution);
    EXPECT_TRUE(resolution->endpoints.empty());
    EXPECT_FALSE(resolution->error.empty());
  }  // the publishers ended with the daemon

  // Fresh positions again, so the ready state and the addition after the restart are told apart
  // from earlier ones.
  const auto statesBefore = log.states().size(), batchesBefore = log.batches().size();
  runRigCommand("TARN_AVAHI_START");
  ASSERT_TRUE(log.waitForState(Kind::ready, statesBefore));
  // The same name and port are published anew; the browser, which the test never restarts, must
  // report it as added again.
  PublishProcess again(first, kType, 5002, {"model=TARN"});
  EXPECT_TRUE(log.waitForChange(Change::added, first, batchesBefore));
}

TEST_F(AvahiDNSSDTest, BrowserStartedWithoutDaemonWaitsAndRecovers) {
  // The daemon is stopped before the AvahiDNSSD is even created.
  runRigCommand("TARN_AVAHI_STOP");
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = dnssd->makeBrowser(kType + ".");
  log.listenTo(*browser);
  browser->start();
  const auto waiting = log.waitForState(Kind::waiting);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->error, "Daemon not running");
  // Setup is still reported first, before waiting.
  EXPECT_EQ(log.states().front().kind, Kind::setup);

  auto answer = std::make_shared<Answer>();
  // With no daemon, a resolution fails with the same reason the browser gives.
  dnssd->resolveService(*Endpoint::service("Anyone", kType, "local").asService(), Answer::into(answer));
  const auto resolution = answer->wait();
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->error, "Daemon not running");

  runRigCommand("TARN_AVAHI_START");
  ASSERT_TRUE(log.waitForState(Kind::ready));
  const auto name = uniqueName("Late Device");
  PublishProcess device(name, kType, 5004, {"model=TARN"});
  EXPECT_TRUE(log.waitForChange(Change::added, name));
}

TEST_F(AvahiDNSSDTest, CancelledOrSilencedBrowserDeliversNothingMore) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog witnessLog, cancelledLog, silencedLog;
  auto witness = readyBrowser(*dnssd, witnessLog);
  auto cancelled = readyBrowser(*dnssd, cancelledLog);
  auto silenced = readyBrowser(*dnssd, silencedLog);

  // Cancelling twice must be harmless, and the cancelled state must already be in the log when
  // cancel returns, since it is checked right after.
  cancelled->cancel();
  cancelled->cancel();
  EXPECT_EQ(cancelledLog.states().back(), (BrowserState{Kind::cancelled, {}}));
  // Silencing clears both handlers but leaves the browser running; the state lists are copied
  // right after, for comparison at the end.
  silenced->setStateUpdateHandler({});
  silenced->setBrowseResultsChangedHandler({});
  const auto cancelledStates = cancelledLog.states(), silencedStates = silencedLog.states();

  // Whatever the witness sees, the others have been told by then too.
  const auto name = uniqueName("Unheard");
  // The witness browser serves as the clock: once it has seen the add and the remove, the other
  // two would have been told too, had they still been listening.
  PublishProcess device(name, kType, 5005, {"model=TARN"});
  ASSERT_TRUE(witnessLog.waitForChange(Change::added, name));
  device.withdraw();
  ASSERT_TRUE(witnessLog.waitForChange(Change::removed, name));
  // Cancelling the silenced browser only now must also go unreported, since its state handler is
  // empty.
  silenced->cancel();

  EXPECT_EQ(cancelledLog.states(), cancelledStates);
  EXPECT_TRUE(cancelledLog.batches().empty());
  EXPECT_EQ(silencedLog.states(), silencedStates);
  EXPECT_TRUE(silencedLog.batches().empty());
}

TEST_F(AvahiDNSSDTest, BrowserOutlivingItsDNSSDGoesInert) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = readyBrowser(*dnssd, log);
  const auto name = uniqueName("Orphan");
  PublishProcess device(name, kType, 5006, {"model=TARN"});
  ASSERT_TRUE(log.waitForChange(Change::added, name));  // so it holds a resolver too

  // The AvahiDNSSD is released while the browser, and the resolver it holds for the found service,
  // are still alive. cancel afterwards must still report cancelled, and the browser is released
  // last.
  dnssd.reset();
  browser->cancel();
  EXPECT_EQ(log.states().back(), (BrowserState{Kind::cancelled, {}}));
  browser.reset();
}

TEST_F(AvahiDNSSDTest, CallbacksMayCallBackInAndReleaseTheLastReference) {
  auto dnssd = AvahiDNSSD::create();
  const auto name = uniqueName("Reentry");
  PublishProcess device(name, kType, 5007, {"model=TARN"});

  // On the poll thread: a handler replaces itself, cancels its own browser and drops the
  // last reference to it.
  BrowserLog log;
  std::shared_ptr<ServiceBrowser> browser = dnssd->makeBrowser(kType + ".");
  log.listenTo(*browser);
  std::promise<void> handled;
  // The handler captures `browser` by reference and resets it from inside the callback on the poll
  // thread, so the browser's last reference goes while its own handler runs; the handler first
  // replaces itself with an empty one.
  browser->setBrowseResultsChangedHandler([&browser, &handled](std::vector<BrowseResultChange>, std::size_t) {
    browser->setBrowseResultsChangedHandler({});
    browser->cancel();
    browser.reset();
    handled.set_value();
  });
  browser->start();
  ASSERT_EQ(handled.get_future().wait_for(BrowserLog::kPatience), std::future_status::ready);
  EXPECT_EQ(log.states().back(), (BrowserState{Kind::cancelled, {}}));
  // The test's handle was cleared by the handler itself.
  EXPECT_EQ(browser, nullptr);

  // A completion holding the last reference drops it on the poll thread, which cannot
  // stop itself; a browser still held elsewhere goes on working, then inert.
  BrowserLog otherLog;
  auto other = readyBrowser(*dnssd, otherLog);
  auto answer = std::make_shared<Answer>();
  // dnssd is moved into the completion below, so the call goes through a raw pointer taken first;
  // from then on the completion holds the only reference.
  AvahiDNSSD* raw = dnssd.get();
  raw->resolveService(*Endpoint::service(name, kType, "local").asService(),
                      [keep = std::move(dnssd), into = Answer::into(answer)](AvahiDNSSD::Resolution r) { into(r); });
  const auto resolution = answer->wait();
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->error, "");
  // The other browser, still held by the test, keeps working after the AvahiDNSSD is gone and
  // cancels normally.
  other->cancel();
  EXPECT_EQ(otherLog.states().back(), (BrowserState{Kind::cancelled, {}}));
}

TEST_F(AvahiDNSSDTest, ResolveServiceFindsAddressAndPortOrFails) {
  auto dnssd = AvahiDNSSD::create();
  BrowserLog log;
  auto browser = readyBrowser(*dnssd, log);
  const auto name = uniqueName("Resolve Me");
  PublishProcess device(name, kType, 5042, {"model=TARN"});
  ASSERT_TRUE(log.waitForChange(Change::added, name));

  auto found = std::make_shared<Answer>();
  dnssd->resolveService(*Endpoint::service(name, kType, "local").asService(), Answer::into(found));
  const auto resolution = found->wait();
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->error, "");
  // Inside the test's namespace the published service resolves to the loopback address and the
  // port it was published on.
  const std::vector<boost::asio::ip::tcp::endpoint> expected{{boost::asio::ip::make_address("127.0.0.1"), 5042}};
  EXPECT_EQ(resolution->endpoints, expected);

  // A cancelled resolution never answers: not even by the time a later one of the same
  // kind has failed.
  std::atomic<bool> cancelledAnswered{false};
  // The callback only sets a flag; cancel is then called twice, which must be harmless.
  auto cancelled = dnssd->resolveService(*Endpoint::service("Nobody Home", kType, "local").asService(),
                                         [&cancelledAnswered](AvahiDNSSD::Resolution) { cancelledAnswered = true; });
  cancelled.cancel();
  cancelled.cancel();
  // An unknown name of the same type serves as the time mark: once its failure arrives, the
  // cancelled one has had its chance to answer and must not have taken it.
  auto unknown = std::make_shared<Answer>();
  dnssd->resolveService(*Endpoint::service("Nobody Home Either", kType, "local").asService(), Answer::into(unknown));
  const auto failure = unknown->wait();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->endpoints.empty());
  EXPECT_FALSE(failure->error.empty());
  EXPECT_FALSE(cancelledAnswered);
}

// Closing answers every resolution it finds pending, also one the poll thread has not
// got to yet.
TEST_F(AvahiDNSSDTest, ClosingAnswersPendingResolutions) {
  auto dnssd = AvahiDNSSD::create();
  std::vector<std::shared_ptr<Answer>> answers;
  // Eight resolutions for names nobody publishes, so none can succeed before close.
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::make_shared<Answer>());
    dnssd->resolveService(*Endpoint::service("Nobody Home " + std::to_string(i), kType, "local").asService(),
                          Answer::into(answers.back()));
  }
  dnssd->close();
  // Each answer must arrive within kPatience, with an error and no endpoints.
  for (const auto& answer : answers) {
    const auto resolution = answer->wait();
    ASSERT_TRUE(resolution);
    EXPECT_TRUE(resolution->endpoints.empty());
    EXPECT_FALSE(resolution->error.empty());
  }
}

}  // namespace
}  // namespace tarn
