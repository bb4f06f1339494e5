// The window's widgets in this process, under a real display (Xvfb): a registry on fake
// browsers and a fake prober, and a real local HTTP server serving test pages to the web
// view. What the page received is read back by running JavaScript in it.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>
#include <nlohmann/json.hpp>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "TarnManager/ui/ContentView.h"
#include "TarnManager/ui/Styles.h"
#include "platform/runtime/GLibMainContext.h"
#include "tests/discovery/RegistryHarness.h"
#include "tests/http/RunningServer.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds on waiting; they catch a hang, they measure nothing.
constexpr auto kPatience = 20s;

// Pages keyed by what the test needs of them: the device page records what it was
// handed; a device id holding "plain" gets a page without loadDeviceData.
const std::string kBasePage = R"(<!doctype html><title>base</title><script>
window.received = null;
function loadDeviceData(data) { window.received = data; }
</script><p>base</p>)";
const std::string kDevicePage = R"(<!doctype html><title>device</title><script>
window.received = null;
window.receivedCount = 0;
function loadDeviceData(data) { window.received = data; window.receivedCount += 1; }
</script><p>device</p>)";
const std::string kPlainPage = R"(<!doctype html><title>plain</title><p>no bridge here</p>)";

http::Response html(const std::string& body) {
  return http::Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
}

// Whether a label's laid-out text inserts no hyphens where it breaks a word, anywhere.
bool insertsNoHyphens(const Gtk::Label& label) {
  PangoLayout* layout = const_cast<PangoLayout*>(label.get_layout()->gobj());
  PangoAttrList* list = pango_layout_get_attributes(layout);
  if (list == nullptr) return false;
  const auto textLength = static_cast<guint>(std::strlen(pango_layout_get_text(layout)));
  bool off = false;
  GSList* attributes = pango_attr_list_get_attributes(list);
  for (GSList* a = attributes; a != nullptr; a = a->next) {
    const auto* attribute = static_cast<const PangoAttribute*>(a->data);
    if (attribute->klass->type == PANGO_ATTR_INSERT_HYPHENS) {
      off = reinterpret_cast<const PangoAttrInt*>(attribute)->value == 0 && attribute->start_index == 0 &&
            attribute->end_index >= textLength;
    }
  }
  g_slist_free_full(attributes, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
  return off;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check()) << "these tests need a display (run them under xvfb-run)";
    Gtk::init_gtkmm_internals();
    installStyles(Gdk::Display::get_default());
  }

  void SetUp() override {
    registry = MDNSServiceDiscovery::create({
        .mainExecutor = main.get_executor(),
        .backgroundExecutor = main.get_executor(),
        .makeBrowser = browsers.factory(),
        .makeProber = [p = prober] { return p; },
        .probeRetryDelays = {1ms, 2ms},
    });
    serverManager = APIServerManager::create(main.get_executor());
    content = std::make_unique<ContentView>(registry, serverManager, main.get_executor());
    window.set_default_size(1150, 600);
    window.set_child(*content);
    window.present();
    ASSERT_TRUE(runUntil([&] { return window.get_mapped(); }));
  }

  void TearDown() override {
    for (auto& [id, task] : RegistryAccess::proberTasks(*registry)) task.cancel();
    prober->releaseAll(ProbeOutcome::cancelled());
    window.unset_child();
    content.reset();
    window.set_visible(false);
    registry->stopDiscovery();
    std::weak_ptr<MDNSServiceDiscovery> weak = registry;
    registry.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
  }

  // Runs the GLib main loop (the main actor) until `done` holds or patience runs out.
  bool runUntil(const std::function<bool()>& done, Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Lets everything queued now run (refreshes, deliveries), without waiting for timers.
  void settle() {
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  void startServing() {
    pages.route("/manage.html", [](http::Request request) -> Awaitable<http::Response> {
      co_return html(request.target.find("plain") != std::string::npos ? kPlainPage : kDevicePage);
    });
    pages.route("/", [](http::Request) -> Awaitable<http::Response> { co_return html(kBasePage); });
    pages.start();
    baseURL = "http://127.0.0.1:" + std::to_string(pages.port());
    serverManager->serverURL.set(baseURL);
  }

  std::vector<std::string> rowTitles() const {
    std::vector<std::string> titles;
    const auto& store = content->sidebar().rows();
    for (guint i = 0; i < store->get_n_items(); ++i) titles.push_back(store->get_item(i)->content().title);
    return titles;
  }
  Glib::RefPtr<DeviceRowItem> rowItem(const std::string& id) const {
    const auto& store = content->sidebar().rows();
    for (guint i = 0; i < store->get_n_items(); ++i) {
      if (store->get_item(i)->content().id == id) return store->get_item(i);
    }
    return {};
  }

  // The row widget the list shows for `title`, found as a user would see it.
  DeviceRowView* rowView(const std::string& title) {
    std::function<DeviceRowView*(Gtk::Widget&)> find = [&](Gtk::Widget& widget) -> DeviceRowView* {
      if (auto* row = dynamic_cast<DeviceRowView*>(&widget); row && row->titleLabel().get_text().raw() == title)
        return row;
      for (auto* child = widget.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        if (auto* found = find(*child)) return found;
      }
      return nullptr;
    };
    return find(content->sidebar().listView());
  }
  // Lets the window draw `frames` frames, so that layout has followed every change.
  void drawFrames(int frames = 3) {
    auto drawn = std::make_shared<int>(0);  // the callback may outlive a wait that gave up
    content->sidebar().listView().add_tick_callback([drawn, frames](const Glib::RefPtr<Gdk::FrameClock>&) {
      return ++*drawn < frames;
    });
    ASSERT_TRUE(runUntil([&] { return *drawn >= frames; }));
  }
  Glib::RefPtr<Gtk::Adjustment> listScroll() { return content->sidebar().listView().get_vadjustment(); }
  // The row a user sees at the top of the list, found where a click there would land.
  DeviceRowView* topVisibleRow() {
    auto& list = content->sidebar().listView();
    for (Gtk::Widget* widget = list.pick(list.get_width() / 2.0, 20); widget != nullptr; widget = widget->get_parent()) {
      if (auto* row = dynamic_cast<DeviceRowView*>(widget)) return row;
      if (widget == &list) break;
    }
    return nullptr;
  }
  std::string topVisibleTitle() {
    auto* row = topVisibleRow();
    return row ? row->titleLabel().get_text().raw() : "(none)";
  }

  // A click lands only on a button that is enabled, as for a user. (Activating a button
  // instead would emit its click only after a press animation.)
  void click(Gtk::Button& button) {
    if (button.is_sensitive()) g_signal_emit_by_name(button.gobj(), "clicked");
  }
  // Return in a text field.
  void pressReturn(Gtk::Entry& entry) { g_signal_emit_by_name(entry.gobj(), "activate"); }

  FakeServiceBrowser& tcpBrowser() { return *browsers.made.at(browsers.made.size() - 2); }

  void deliverAdded(FakeServiceBrowser& browser, const BrowseResult& result) {
    browser.deliver({result}, {added(result)});
    settle();
  }

  // Runs `script` in the page and gives its value as JSON text ("null" for undefined).
  std::string evaluate(const std::string& script) {
    struct Outcome {
      bool done = false;
      std::string json;
    } outcome;
    webkit_web_view_evaluate_javascript(
        content->webView()->native(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) {
            out->json = std::string("error: ") + error->message;
            g_error_free(error);
          } else if (jsc_value_is_undefined(value)) {
            out->json = "null";
          } else {
            char* text = jsc_value_to_json(value, 0);
            out->json = text ? text : "null";
            g_free(text);
          }
          if (value) g_object_unref(value);
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(runUntil([&] { return outcome.done; }));
    return outcome.json;
  }
  std::string currentURI() {
    const char* uri = webkit_web_view_get_uri(content->webView()->native());
    return uri ? uri : "";
  }
  // The web view has finished loading `uri`.
  bool loaded(const std::string& uri) {
    return runUntil([&] {
      return content->webView() && currentURI() == uri && !webkit_web_view_is_loading(content->webView()->native()) &&
             evaluate("document.readyState") == "\"complete\"";
    });
  }

  bool logged(const std::string& prefix) const {
    for (const auto& line : log.lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  CapturedLog log;
  GLibMainContext main;
  FakeBrowserFactory browsers;
  std::shared_ptr<FakeDeviceNameProber> prober = std::make_shared<FakeDeviceNameProber>();
  std::shared_ptr<MDNSServiceDiscovery> registry;
  std::shared_ptr<APIServerManager> serverManager;
  Gtk::Window window;
  std::unique_ptr<ContentView> content;
  http::testing::RunningServer pages;
  std::string baseURL;
};

TEST_F(WindowTest, RowsAppearChangeAndDisappearInPlace) {
  registry->startDiscovery();
  EXPECT_EQ(content->sidebar().rows()->get_n_items(), 0u);

  const auto stage = service("Stage Left", "_oca._tcp.");
  deliverAdded(tcpBrowser(), stage);
  ASSERT_EQ(rowTitles(), std::vector<std::string>{"Stage Left"});
  const auto item = rowItem(idOf(stage));
  EXPECT_EQ(item->content().address, "_oca._tcp.");
  EXPECT_EQ(item->content().status, StatusSymbol::circle);
  ASSERT_NE(rowView("Stage Left"), nullptr);

  // A name read from the device changes the same row, and the drawn row with it; a burst of
  // changes in one turn is one refresh.
  const auto refreshes = content->refreshCount();
  prober->release(idOf(stage), ProbeOutcome::succeed("Desk 1", "127.0.0.1:5000 (tcp)"));
  ASSERT_TRUE(runUntil([&] { return item->content().title == "Desk 1"; }));
  EXPECT_EQ(rowItem(idOf(stage)), item);
  EXPECT_EQ(item->content().address, "127.0.0.1:5000 (tcp)");
  EXPECT_EQ(item->content().status, StatusSymbol::checkmarkCircle);
  EXPECT_EQ(content->refreshCount(), refreshes + 1);
  ASSERT_TRUE(runUntil([&] { return rowView("Desk 1") != nullptr; }));

  // A second device sorts in before it; the first keeps its row.
  const auto amp = service("Amp", "_oca._tcp.");
  deliverAdded(tcpBrowser(), amp);
  EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Amp", "Desk 1"}));
  EXPECT_EQ(rowItem(idOf(stage)), item);

  tcpBrowser().deliver({amp}, {removed(stage)});
  settle();
  EXPECT_EQ(rowTitles(), std::vector<std::string>{"Amp"});
  tcpBrowser().deliver({}, {removed(amp)});
  settle();
  EXPECT_TRUE(rowTitles().empty());
}

TEST_F(WindowTest, TheListKeepsItsTopInViewUntilTheUserScrollsAway) {
  registry->startDiscovery();
  // Devices announced in reverse name order, each drawn before the next arrives: every
  // one sorts in above the rows already shown.
  std::vector<BrowseResult> announced;
  const auto announce = [&](const std::string& name) {
    announced.push_back(service(name, "_oca._tcp."));
    tcpBrowser().deliver(announced, {added(announced.back())});
    settle();
    drawFrames();
  };
  for (int n = 12; n >= 1; --n) announce((n < 10 ? "Drift0" : "Drift") + std::to_string(n));
  const auto scroll = listScroll();
  ASSERT_GT(scroll->get_upper(), scroll->get_page_size()) << "the rows must not all fit";
  EXPECT_EQ(scroll->get_value(), scroll->get_lower());
  auto* top = topVisibleRow();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->titleLabel().get_text().raw(), "Drift01");
  click(*top);
  ASSERT_TRUE(content->selectedService().has_value());
  EXPECT_EQ(content->selectedService()->name, "Drift01");

  // Once the user has scrolled down, what they look at stays put, above and below it.
  scroll->set_value(scroll->get_lower() + 250);
  drawFrames();
  const std::string looked = topVisibleTitle();
  ASSERT_NE(looked, "Drift01");
  announce("Drift00");
  announce("Drift99");
  tcpBrowser().deliver(announced, {removed(service("Drift12", "_oca._tcp."))});
  settle();
  drawFrames();
  EXPECT_EQ(topVisibleTitle(), looked);
  EXPECT_GT(scroll->get_value(), scroll->get_lower());

  // Back at the top, the list follows its top again.
  scroll->set_value(scroll->get_lower());
  drawFrames();
  announce("Drift");
  EXPECT_EQ(scroll->get_value(), scroll->get_lower());
  EXPECT_EQ(topVisibleTitle(), "Drift");
}

TEST_F(WindowTest, LongRowTextsWrapWithoutHyphensThatAreNotInThem) {
  const std::string host = "Tarn" + std::string(60, 'A') + ".local";
  registry->addManualEntry(host, host, 65000, TransportProtocol::tcp);
  settle();
  drawFrames();
  auto* row = rowView(host);
  ASSERT_NE(row, nullptr);
  const std::pair<const char*, const Gtk::Label*> labels[] = {
      {"title", &row->titleLabel()}, {"address", &row->addressLabel()}, {"endpoint", &row->endpointLabel()}};
  for (const auto& [which, label] : labels) {
    EXPECT_GT(label->get_layout()->get_line_count(), 1) << which << " should wrap";
    EXPECT_TRUE(insertsNoHyphens(*label)) << which;
  }
  EXPECT_EQ(row->addressLabel().get_text().raw(), host + ":65000 (tcp)");
}

TEST_F(WindowTest, PlaceholderShowsUntilTheServerHasABaseURL) {
  EXPECT_TRUE(content->showsPlaceholder());
  startServing();
  ASSERT_TRUE(runUntil([&] { return !content->showsPlaceholder(); }));
  ASSERT_TRUE(loaded(baseURL + "/"));

  // A server restart takes the web view down until the URL is back.
  serverManager->serverURL.set(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return content->showsPlaceholder(); }));
  EXPECT_EQ(content->webView(), nullptr);
  serverManager->serverURL.set(baseURL);
  ASSERT_TRUE(runUntil([&] { return !content->showsPlaceholder(); }));
  EXPECT_TRUE(loaded(baseURL + "/"));
}

TEST_F(WindowTest, SelectingARowOpensTheDevicePageWithItsDictionaryUntilThePageCloses) {
  startServing();
  registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  settle();
  auto* row = rowView("10.0.0.5");
  ASSERT_NE(row, nullptr);
  click(*row);
  const std::string pageURL = baseURL + "/manage.html?id=manual:10.0.0.5:65000:tcp";
  ASSERT_TRUE(loaded(pageURL)) << currentURI();
  ASSERT_TRUE(runUntil([&] { return evaluate("window.receivedCount") == "1"; }));
  const auto data = nlohmann::json::parse(evaluate("window.received"));
  EXPECT_EQ(data, (nlohmann::json{{"id", "manual:10.0.0.5:65000:tcp"},
                                  {"name", "10.0.0.5"},
                                  {"isManual", true},
                                  {"manualHost", "10.0.0.5"},
                                  {"manualPort", 65000},
                                  {"type", "_oca._tcp."},
                                  {"txtRecord", nlohmann::json::object()},
                                  {"discoveredAt", data.at("discoveredAt")}}));
  EXPECT_TRUE(data.at("discoveredAt").is_number());
  EXPECT_TRUE(rowItem("manual:10.0.0.5:65000:tcp")->content().selected);

  // Clicking the selected row again changes nothing; a reload of the page by itself gets
  // the dictionary again.
  click(*rowView("10.0.0.5"));
  settle();
  evaluate("window.beforeReload = true; location.reload(); 0");
  ASSERT_TRUE(runUntil([&] {
    return evaluate("window.beforeReload === undefined && window.receivedCount === 1 && window.received.id") ==
           "\"manual:10.0.0.5:65000:tcp\"";
  }));
  EXPECT_EQ(currentURI(), pageURL);

  // The page closes itself: the selection goes and the base page loads, handed nothing.
  evaluate("window.webkit.messageHandlers.closeManage.postMessage('close'); 0");
  ASSERT_TRUE(loaded(baseURL + "/")) << currentURI();
  EXPECT_FALSE(content->selectedService().has_value());
  EXPECT_FALSE(rowItem("manual:10.0.0.5:65000:tcp")->content().selected);
  settle();
  EXPECT_EQ(evaluate("window.received"), "null");
  EXPECT_FALSE(logged("❌ JS injection error"));
}

TEST_F(WindowTest, AFailedProbeKeepsTheBaseURLAndAPageWithoutTheBridgeIsLeftAlone) {
  startServing();
  registry->startDiscovery();
  const auto plain = service("plain desk", "_oca._tcp.");
  deliverAdded(tcpBrowser(), plain);
  click(*rowView("plain desk"));
  ASSERT_TRUE(loaded(baseURL + "/manage.html?id=plain%20desk._oca._tcp.local.")) << currentURI();
  settle();
  EXPECT_FALSE(logged("❌ JS injection error"));
  EXPECT_FALSE(logged("Invalid server URL"));

  // The probe fails while the device is selected: back to the bare base URL.
  ASSERT_TRUE(runUntil([&] {
    prober->release(idOf(plain), ProbeOutcome::fail("refused"));
    return registry->deviceProbeStatuses().at(idOf(plain)).kind() == DeviceProbeStatus::Kind::failure;
  }));
  ASSERT_TRUE(loaded(baseURL + "/")) << currentURI();
  EXPECT_EQ(rowItem(idOf(plain))->content().status, StatusSymbol::xCircle);
  EXPECT_TRUE(content->selectedService().has_value());
  EXPECT_EQ(evaluate("window.received"), "null");
}

TEST_F(WindowTest, TheRemoveButtonActsOnlyOnAListedSelectedManualEntry) {
  registry->startDiscovery();
  auto& remove = content->sidebar().removeButton();
  EXPECT_FALSE(remove.get_sensitive());
  EXPECT_TRUE(content->sidebar().addButton().get_sensitive());

  deliverAdded(tcpBrowser(), service("Stage Left", "_oca._tcp."));
  registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
  // A manual entry named like a browsed device is hidden behind it.
  registry->addManualEntry("Stage Left", "stage.local", 65000, TransportProtocol::udp);
  settle();
  EXPECT_EQ(rowTitles(), (std::vector<std::string>{"10.0.0.5", "Stage Left"}));

  click(*rowView("Stage Left"));
  settle();
  EXPECT_FALSE(remove.get_sensitive());
  content->selectService(registry->manualEntries().at("manual:stage.local:65000:udp"));
  settle();
  EXPECT_FALSE(remove.get_sensitive());

  click(*rowView("10.0.0.5"));
  settle();
  ASSERT_TRUE(remove.get_sensitive());
  click(remove);
  settle();
  EXPECT_EQ(registry->manualEntries().count("manual:10.0.0.5:65000:tcp"), 0u);
  EXPECT_EQ(rowTitles(), std::vector<std::string>{"Stage Left"});
  EXPECT_FALSE(remove.get_sensitive());
  EXPECT_FALSE(rowItem(idOf(service("Stage Left", "_oca._tcp.")))->content().selected);
  // The window still holds the removed entry as its selection.
  ASSERT_TRUE(content->selectedService().has_value());
  EXPECT_EQ(content->selectedService()->id, "manual:10.0.0.5:65000:tcp");
}

TEST_F(WindowTest, TheEntryDialogAddsOnReturnFollowsTheInputAndDismissesEveryWay) {
  auto& panel = content->sidebar();
  click(panel.addButton());
  ASSERT_TRUE(panel.showingAddEntry());
  auto* sheet = panel.sheet();
  ASSERT_TRUE(runUntil([&] { return sheet->get_mapped(); }));
  EXPECT_TRUE(sheet->get_modal());
  EXPECT_EQ(sheet->get_transient_for(), &window);
  EXPECT_EQ(sheet->portEntry().get_text(), "65000");
  EXPECT_EQ(sheet->protocolPicker().get_selected(), 0u);
  EXPECT_FALSE(sheet->addButton().get_sensitive());

  // "Add" follows the input as it is typed; Return with invalid input does nothing.
  sheet->hostnameEntry().set_text("  desk.local ");
  EXPECT_TRUE(sheet->addButton().get_sensitive());
  sheet->portEntry().set_text("0");
  EXPECT_FALSE(sheet->addButton().get_sensitive());
  pressReturn(sheet->portEntry());
  settle();
  EXPECT_TRUE(panel.showingAddEntry());
  EXPECT_TRUE(registry->manualEntries().empty());

  sheet->portEntry().set_text("+8080");
  sheet->protocolPicker().set_selected(1);
  pressReturn(sheet->hostnameEntry());
  settle();
  EXPECT_FALSE(panel.showingAddEntry());
  ASSERT_EQ(registry->manualEntries().count("manual:desk.local:8080:udp"), 1u);
  EXPECT_EQ(registry->manualEntries().at("manual:desk.local:8080:udp").name, "desk.local");

  // Every other way out closes without adding, and each presentation starts afresh.
  const std::vector<std::pair<const char*, std::function<void(AddManualEntrySheet&)>>> dismissals{
      {"Cancel", [&](AddManualEntrySheet& s) { click(s.cancelButton()); }},
      {"close button", [&](AddManualEntrySheet& s) { s.close(); }},
      {"Escape",
       [&](AddManualEntrySheet& s) {
         ASSERT_TRUE(runUntil([&] { return s.is_active(); }));
         ASSERT_EQ(std::system("xdotool key Escape"), 0);
       }},
  };
  for (const auto& [how, dismiss] : dismissals) {
    click(panel.addButton());
    ASSERT_TRUE(panel.showingAddEntry()) << how;
    auto* s = panel.sheet();
    ASSERT_TRUE(runUntil([&] { return s->get_mapped(); })) << how;
    EXPECT_EQ(s->hostnameEntry().get_text(), "") << how;
    EXPECT_EQ(s->portEntry().get_text(), "65000") << how;
    s->hostnameEntry().set_text("other.local");
    dismiss(*s);
    ASSERT_TRUE(runUntil([&] { return !panel.showingAddEntry(); })) << how;
    EXPECT_EQ(registry->manualEntries().size(), 1u) << how;
  }
}

}  // namespace
}  // namespace tarn::test
