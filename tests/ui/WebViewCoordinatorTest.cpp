// The bridge between the program and the workspace page, over a host the test drives.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/ui/WebViewCoordinator.h"
#include "tests/support/CapturedLog.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Records what the coordinator asks of the web view; the test finishes scripts and panels.
class FakeHost : public WebViewHost {
 public:
  // The defaulted equality lets a test compare the whole list of loads, URL and timeout together.
  struct Load {
    std::string url;
    std::chrono::seconds timeout;
    friend bool operator==(const Load&, const Load&) = default;
  };
  // The completion is kept rather than called, so the test chooses when a script finishes and with
  // which error.
  struct Script {
    std::string text;
    std::function<void(std::optional<std::string>)> done;
  };
  // The finish callback is kept so the test can end a panel later, more than once or in any order.
  struct Panel {
    OpenPanelParameters parameters;
    std::function<void(bool, std::vector<std::string>)> finish;
  };

  // Each list grows in call order; finishPanel and finishScript address entries by that index.
  std::vector<Load> loads;
  std::vector<Script> scripts;
  std::vector<Panel> panels;

  // Only records the call; nothing is loaded.
  void load(const std::string& url, std::chrono::seconds timeout) override { loads.push_back({url, timeout}); }
  void evaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    scripts.push_back({script, std::move(done)});
  }
  void presentOpenPanel(const OpenPanelParameters& parameters,
                        std::function<void(bool, std::vector<std::string>)> finish) override {
    panels.push_back({parameters, std::move(finish)});
  }

  // Called through copies: what they run may ask the host for more and grow the lists.
  void finishPanel(std::size_t index, bool ok, std::vector<std::string> paths) {
    // `at` throws on an index no panel has. The same panel can be finished again, which the tests
    // use to show that a request is answered once.
    auto finish = panels.at(index).finish;
    finish(ok, std::move(paths));
  }
  void finishScript(std::size_t index, std::optional<std::string> error) {
    auto done = scripts.at(index).done;
    done(std::move(error));
  }
};

// devicePage's id query is the same id that deviceNamed puts into the dictionary.
const std::string home = "http://127.0.0.1:8080";
const std::string devicePage = home + "/manage.html?id=manual:10.0.0.5:65000:tcp";

// Dictionaries that differ only in their name, so a test can tell which one the coordinator kept.
DeviceData deviceNamed(const std::string& name) {
  return {{"id", "manual:10.0.0.5:65000:tcp"}, {"name", name}, {"isManual", true}, {"manualPort", 65000}};
}

// The dictionary an injected script hands to loadDeviceData.
std::optional<DeviceData> injectedData(const std::string& script) {
  // The exact guarded call the script must be. Anything else gives nothing, so a comparison
  // against a dictionary fails instead of parsing some other text.
  const std::string prefix = "if (typeof loadDeviceData === 'function') { loadDeviceData(";
  const std::string suffix = "); }";
  // The size check keeps substr's length from going below zero when a short script would let the
  // prefix and suffix overlap.
  if (script.size() < prefix.size() + suffix.size() || !script.starts_with(prefix) || !script.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string json = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  if (json.find('\n') != std::string::npos) return std::nullopt;  // compact, on one line
  return DeviceData::parse(json, nullptr, false);
}

// Each test gets a fresh log capture, a fresh host and a coordinator held in a shared_ptr, which
// lets one test watch it die through a weak_ptr.
class WebViewCoordinatorTest : public ::testing::Test {
 protected:
  CapturedLog log;
  FakeHost host;
  std::shared_ptr<WebViewCoordinator> coordinator = WebViewCoordinator::create();

  // By default an update carries no dictionary and an onClose that does nothing.
  void update(
      const std::string& url, std::optional<DeviceData> data = std::nullopt, std::function<void()> onClose = [] {}) {
    coordinator->update(host, url, std::move(data), std::move(onClose));
  }
  // A navigation that starts and ends with no failure reported in between.
  void finishedNavigation() {
    coordinator->navigationStarted();
    coordinator->navigationEnded(host);
  }
};

// A load happens only when the URL differs from lastLoadedURL, and always with a 60-second
// timeout. The dictionary is taken only together with a load, so an update to the same URL changes
// neither the page nor its data.
TEST_F(WebViewCoordinatorTest, LoadsOnlyWhenTheURLChanges) {
  update(home);
  EXPECT_EQ(host.loads, (std::vector<FakeHost::Load>{{home, 60s}}));
  EXPECT_EQ(coordinator->lastLoadedURL, home);
  EXPECT_FALSE(coordinator->deviceData);

  update(devicePage, deviceNamed("Desk"));
  ASSERT_EQ(host.loads.size(), 2u);
  EXPECT_EQ(host.loads.back().url, devicePage);
  EXPECT_EQ(coordinator->lastLoadedURL, devicePage);
  EXPECT_EQ(coordinator->deviceData, deviceNamed("Desk"));

  // The same URL again: the page already has its dictionary, a different one is not taken.
  update(devicePage, deviceNamed("Renamed"));
  update(devicePage, std::nullopt);
  EXPECT_EQ(host.loads.size(), 2u);
  EXPECT_EQ(coordinator->deviceData, deviceNamed("Desk"));

  // A new URL brings its dictionary, even an absent one.
  update(home, std::nullopt);
  EXPECT_EQ(host.loads.size(), 3u);
  EXPECT_EQ(host.loads.back().url, home);
  EXPECT_FALSE(coordinator->deviceData);
  EXPECT_TRUE(log.lines().empty());
}

// An invalid URL is still recorded as lastLoadedURL. The second identical update therefore counts
// as unchanged, so it is neither logged nor tried again. The empty string is treated the same way.
TEST_F(WebViewCoordinatorTest, AnInvalidURLIsLoggedOnceAndNotLoaded) {
  for (const std::string text : {"not a url", "127.0.0.1:8080", ""}) {
    SCOPED_TRACE(text);
    log.clear();
    host.loads.clear();
    update(text, deviceNamed("Desk"));
    update(text, deviceNamed("Desk"));
    EXPECT_EQ(log.lines(), Lines{"Invalid server URL: " + text});
    EXPECT_TRUE(host.loads.empty());
    EXPECT_EQ(coordinator->lastLoadedURL, text);

    // A valid URL after it loads as usual.
    update(home);
    EXPECT_EQ(host.loads, (std::vector<FakeHost::Load>{{home, 60s}}));
  }
}

// Unlike the dictionary, onClose is taken on every update; only the latest one runs.
TEST_F(WebViewCoordinatorTest, OnCloseIsReplacedOnEveryUpdate) {
  Lines calls;
  update(home, std::nullopt, [&] { calls.push_back("first"); });
  update(home, std::nullopt, [&] { calls.push_back("second"); });  // same URL, still replaced
  coordinator->handleScriptMessage("closeManage");
  EXPECT_EQ(calls, Lines{"second"});
}

// The message must match exactly; a different case, a trailing space or another known name does
// nothing.
TEST_F(WebViewCoordinatorTest, OnlyTheCloseMessageCloses) {
  int closes = 0;
  update(devicePage, deviceNamed("Desk"), [&] { ++closes; });
  for (const char* other : {"", "close", "closemanage", "closeManage ", "loadDeviceData"}) {
    coordinator->handleScriptMessage(other);
  }
  EXPECT_EQ(closes, 0);
  coordinator->handleScriptMessage("closeManage");
  EXPECT_EQ(closes, 1);

  auto bare = WebViewCoordinator::create();
  // A coordinator that never had an update has no onClose, and the close message must simply be
  // ignored.
  bare->handleScriptMessage("closeManage");  // nothing to call yet
}

// The running onClose calls update, which stores a new callback over the one executing. The
// closure holds the last reference to `marker`, so reading it afterwards shows whether the running
// callback stayed alive. The next close then runs the replacement.
TEST_F(WebViewCoordinatorTest, CloseSurvivesReplacingItselfWhileItRuns) {
  // Closing the device page updates the view, which replaces the very callback running.
  Lines calls;
  auto marker = std::make_shared<std::string>("closed from the page");
  update(devicePage, deviceNamed("Desk"), [&, marker] {
    update(home, std::nullopt, [&] { calls.push_back("after"); });
    calls.push_back(*marker);  // the closure's own state must still be alive here
  });
  // From here on, the closure's copy of the pointer is the only owner of the string.
  marker.reset();
  coordinator->handleScriptMessage("closeManage");
  EXPECT_EQ(calls, Lines{"closed from the page"});
  EXPECT_EQ(host.loads.back().url, home);
  coordinator->handleScriptMessage("closeManage");
  EXPECT_EQ(calls, (Lines{"closed from the page", "after"}));
}

// Each successful end of navigation runs one injection script while a dictionary is held, and a
// reload runs an identical script. A navigation that failed, or a page without a dictionary, runs
// none.
TEST_F(WebViewCoordinatorTest, EveryFinishedNavigationHandsTheDictionaryToThePage) {
  update(devicePage, deviceNamed("Desk"));
  finishedNavigation();
  ASSERT_EQ(host.scripts.size(), 1u);
  EXPECT_EQ(injectedData(host.scripts[0].text), deviceNamed("Desk")) << host.scripts[0].text;

  // A reload of the same page needs the dictionary again.
  finishedNavigation();
  ASSERT_EQ(host.scripts.size(), 2u);
  EXPECT_EQ(host.scripts[1].text, host.scripts[0].text);

  // A failed navigation ends too, but there is no page to hand anything to.
  coordinator->navigationStarted();
  coordinator->navigationFailed();
  coordinator->navigationEnded(host);
  EXPECT_EQ(host.scripts.size(), 2u);

  // The next one that succeeds does get it.
  finishedNavigation();
  ASSERT_EQ(host.scripts.size(), 3u);
  EXPECT_EQ(injectedData(host.scripts[2].text), deviceNamed("Desk"));

  // The overview page has no dictionary, so nothing is run there.
  update(home, std::nullopt);
  finishedNavigation();
  EXPECT_EQ(host.scripts.size(), 3u);
  EXPECT_TRUE(log.lines().empty());
}

// A name containing the byte 0xFF, which is not valid UTF-8, arrives in the page's dictionary with
// that byte replaced by U+FFFD rather than the entry being dropped.
TEST_F(WebViewCoordinatorTest, TextsThatAreNotUTF8StillReachThePage) {
  update(devicePage, deviceNamed("Amp\xFF"));
  finishedNavigation();
  ASSERT_EQ(host.scripts.size(), 1u);
  const auto data = injectedData(host.scripts[0].text);
  ASSERT_TRUE(data) << host.scripts[0].text;
  EXPECT_EQ((*data)["name"], "Amp\uFFFD");
}

// A script that finishes without an error logs nothing. One that reports an error logs its text
// once, with the prefix shown.
TEST_F(WebViewCoordinatorTest, OnlyAFailedInjectionIsLogged) {
  update(devicePage, deviceNamed("Desk"));
  finishedNavigation();
  finishedNavigation();
  ASSERT_EQ(host.scripts.size(), 2u);
  host.finishScript(0, std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  host.finishScript(1, "ReferenceError: Can't find variable: x");
  EXPECT_EQ(log.lines(), Lines{"❌ JS injection error: ReferenceError: Can't find variable: x"});
}

// Answers of the page's file requests, by request.
struct Answers {
  // Each answer, with its request number, in the order the answers arrived.
  std::vector<std::pair<int, ChosenFiles>> calls;
  // The completion captures `this`, so the Answers must outlive every panel that can still call
  // it.
  OpenPanelCompletion forRequest(int request) {
    return [this, request](ChosenFiles files) { calls.emplace_back(request, std::move(files)); };
  }
};
using Calls = std::vector<std::pair<int, ChosenFiles>>;
const std::vector<std::string> chosen{"/home/user/preset.json", "/home/user/other.json"};

// The request's parameters go to the host's panel unchanged. The answer comes only when that panel
// finishes: its paths if it was confirmed, nothing if it was cancelled. After that, no completion
// is pending, and finishing the same panels again answers no one.
TEST_F(WebViewCoordinatorTest, AFileRequestIsAnsweredByItsPanel) {
  Answers answers;
  coordinator->openPanelRequested(host, {.allowsMultipleSelection = true, .allowsDirectories = false},
                                  answers.forRequest(1));
  ASSERT_EQ(host.panels.size(), 1u);
  EXPECT_TRUE(host.panels[0].parameters.allowsMultipleSelection);
  EXPECT_FALSE(host.panels[0].parameters.allowsDirectories);
  EXPECT_TRUE(answers.calls.empty());
  host.finishPanel(0, true, chosen);
  EXPECT_EQ(answers.calls, (Calls{{1, chosen}}));
  EXPECT_FALSE(coordinator->pendingOpenPanelCompletion);

  coordinator->openPanelRequested(host, {.allowsMultipleSelection = false, .allowsDirectories = true},
                                  answers.forRequest(2));
  ASSERT_EQ(host.panels.size(), 2u);
  EXPECT_TRUE(host.panels[1].parameters.allowsDirectories);
  host.finishPanel(1, false, chosen);  // cancelled: whatever paths come along do not count
  EXPECT_EQ(answers.calls, (Calls{{1, chosen}, {2, std::nullopt}}));

  host.finishPanel(0, true, chosen);
  host.finishPanel(1, true, chosen);
  EXPECT_EQ(answers.calls.size(), 2u) << "each request is answered once";
}

// A second request at once answers the first with nothing. Whichever panel finishes first then
// answers the second request, and the panel that finishes after it reaches no one. Both orders are
// tried.
TEST_F(WebViewCoordinatorTest, ANewerRequestTakesOverFromAPendingOne) {
  for (const bool olderPanelFinishesFirst : {true, false}) {
    SCOPED_TRACE(olderPanelFinishesFirst ? "older panel first" : "newer panel first");
    // Cleared so that indices 0 and 1 refer to this round's panels, since the coordinator carries
    // over from the previous round.
    host.panels.clear();
    Answers answers;
    coordinator->openPanelRequested(host, {}, answers.forRequest(1));
    coordinator->openPanelRequested(host, {}, answers.forRequest(2));
    EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}}));
    ASSERT_EQ(host.panels.size(), 2u);

    // Whichever panel finishes first answers the pending request; the other answers nobody.
    host.finishPanel(olderPanelFinishesFirst ? 0 : 1, true, chosen);
    EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}, {2, chosen}}));
    host.finishPanel(olderPanelFinishesFirst ? 1 : 0, false, {});
    EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}, {2, chosen}}));
  }
}

// dismantle answers a pending request with nothing. After that, neither the panel finishing nor a
// second dismantle produces another answer.
TEST_F(WebViewCoordinatorTest, TakingTheViewDownAnswersAPendingRequest) {
  Answers answers;
  coordinator->openPanelRequested(host, {}, answers.forRequest(1));
  coordinator->dismantle();
  EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}}));
  host.finishPanel(0, true, chosen);
  coordinator->dismantle();
  EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}}));
}

// Releasing the last reference destroys the coordinator even with a panel still open, and the
// pending request is answered with nothing on the way. The panel's later finish then reaches no
// one.
TEST_F(WebViewCoordinatorTest, DestroyingTheCoordinatorAnswersAPendingRequest) {
  Answers answers;
  coordinator->openPanelRequested(host, {}, answers.forRequest(1));
  std::weak_ptr<WebViewCoordinator> weak = coordinator;
  coordinator.reset();
  ASSERT_TRUE(weak.expired()) << "an open panel must not keep the coordinator alive";
  EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}}));

  // The panel outlives it and finishes later.
  host.finishPanel(0, true, chosen);
  EXPECT_EQ(answers.calls, (Calls{{1, std::nullopt}}));
}

// The first answer starts a second request, and that one is still pending afterwards. It would not
// be if the first request's pending state were cleared only after its answer had run.
TEST_F(WebViewCoordinatorTest, AnAnswerMayStartTheNextRequest) {
  // The page may ask again from inside the answer; that request stays pending.
  Answers answers;
  coordinator->openPanelRequested(host, {}, [&](ChosenFiles files) {
    answers.calls.emplace_back(1, std::move(files));
    coordinator->openPanelRequested(host, {}, answers.forRequest(2));
  });
  host.finishPanel(0, true, chosen);
  EXPECT_EQ(answers.calls, (Calls{{1, chosen}}));
  ASSERT_TRUE(coordinator->pendingOpenPanelCompletion);
  ASSERT_EQ(host.panels.size(), 2u);
  host.finishPanel(1, false, {});
  EXPECT_EQ(answers.calls, (Calls{{1, chosen}, {2, std::nullopt}}));
}

}  // namespace
}  // namespace tarn::test
