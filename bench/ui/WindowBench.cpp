// The window with 1000 devices: how soon the list first shows them, what one refresh costs
// on the main thread, whether a burst of changes gives one refresh, and how long frames
// take while that burst is handled. Run under Xvfb (bench/ui/run.sh); prints a table.
// Exits 1 when the burst gives other than one refresh, 2 when something never happened.

#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "TarnManager/ui/ContentView.h"
#include "TarnManager/ui/Styles.h"
#include "platform/runtime/GLibMainContext.h"
#include "tests/support/FakeDeviceNameProber.h"
#include "tests/support/FakeServiceBrowser.h"
#include "tests/support/RegistryAccess.h"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int deviceCount = 1000;

double ms(Clock::duration d) {
  return Ms(d).count();
}

// Nearest-rank percentile of a copy.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(p / 100.0 * double(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}
double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The GLib executor with a stopwatch around each posted function: ContentView posts only
// its coalesced refreshes, so this times exactly the refreshes the main loop runs.
struct PostedWork {
  std::vector<double> durations;  // ms, in order
  Clock::time_point lastStart, lastEnd;
};

class TimingExecutor {
 public:
  TimingExecutor(GLibMainContext::executor_type inner, PostedWork* log) : inner_(inner), log_(log) {}

  GLibMainContext& query(asio::execution::context_t) const noexcept { return inner_.query(asio::execution::context); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  TimingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([f = std::forward<F>(f), log = log_]() mutable {
      const auto start = Clock::now();
      f();
      const auto end = Clock::now();
      log->durations.push_back(ms(end - start));
      log->lastStart = start;
      log->lastEnd = end;
    });
  }

  friend bool operator==(const TimingExecutor& a, const TimingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.log_ == b.log_;
  }

 private:
  GLibMainContext::executor_type inner_;
  PostedWork* log_;
};

// The frame clock's phases in the order one frame runs them.
constexpr const char* phaseNames[] = {"flush-events", "before-paint", "update", "layout", "paint", "after-paint"};
constexpr int phaseCount = std::size(phaseNames);

// One painted frame of the window's frame clock: from the start of its first phase to
// the end of "after-paint", with the start of each phase it ran.
struct Frame {
  Clock::time_point start, end;
  std::array<std::optional<Clock::time_point>, phaseCount> phases;
  std::uint64_t refreshesAtStart = 0;
};

// Emission hooks run before any handler of a phase, GTK's own included, so they mark where
// each phase starts; a handler connected after GTK's on "after-paint" marks the end.
class FrameRecorder {
 public:
  std::vector<Frame> frames;
  // The toplevel's size computations: on X11 GDK runs one from an idle of its own, outside
  // the frame, after each resize request; it measures the whole window.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> sizeComputations;
  std::function<std::uint64_t()> refreshCount = [] { return std::uint64_t(0); };

  FrameRecorder() = default;
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;
  ~FrameRecorder() {
    for (auto [signal, hook] : installed_) g_signal_remove_emission_hook(signal, hook);
  }

  void attach(GdkFrameClock* clock, GdkSurface* surface) {
    clock_ = clock;
    surface_ = surface;
    for (int i = 0; i < phaseCount; ++i) hook(g_signal_lookup(phaseNames[i], GDK_TYPE_FRAME_CLOCK), i);
    hook(g_signal_lookup("compute-size", GDK_TYPE_TOPLEVEL), computeSize);
    g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](FrameRecorder* self) { self->afterPaint(); }), this);
    g_signal_connect_swapped(
        surface, "compute-size",
        G_CALLBACK(+[](FrameRecorder* self) { self->sizeComputations.back().second = Clock::now(); }), this);
  }
  std::size_t painted() const { return frames.size(); }

 private:
  static constexpr int computeSize = phaseCount;
  struct Hook {
    FrameRecorder* self;
    int what;
  };
  void hook(guint signal, int what) {
    hooks_[what] = {this, what};
    installed_.emplace_back(signal,
                            g_signal_add_emission_hook(signal, 0, &FrameRecorder::onEmission, &hooks_[what], nullptr));
  }
  static gboolean onEmission(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    auto* self = hook->self;
    const auto* instance = g_value_get_object(&params[0]);
    if (hook->what == computeSize) {
      if (instance == self->surface_) self->sizeComputations.emplace_back(Clock::now(), Clock::now());
    } else if (instance == self->clock_) {
      self->phase(hook->what);
    }
    return TRUE;
  }
  void phase(int index) {
    const auto now = Clock::now();
    if (!open_) {
      open_ = true;
      current_ = Frame{};
      current_.start = now;
      current_.refreshesAtStart = refreshCount();
    }
    current_.phases[index] = now;
  }
  void afterPaint() {
    if (!open_) phase(phaseCount - 1);
    current_.end = Clock::now();
    frames.push_back(current_);
    open_ = false;
  }
  GdkFrameClock* clock_ = nullptr;
  GdkSurface* surface_ = nullptr;
  std::array<Hook, phaseCount + 1> hooks_{};
  std::vector<std::pair<guint, gulong>> installed_;
  bool open_ = false;
  Frame current_;
};

// Iterates the default main context until `done` holds or `limit` passes.
bool runUntil(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  // Wakes a blocked iteration now and then, so the deadline is seen even when all is idle.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

[[noreturn]] void giveUp(const char* what) {
  std::fprintf(stderr, "bench-window: %s did not happen in time\n", what);
  std::exit(2);
}

// 1000 records of one round; `round` keeps names apart between rounds.
std::vector<DiscoveredService> records(int round) {
  std::vector<DiscoveredService> list;
  list.reserve(deviceCount);
  for (int i = 0; i < deviceCount; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Tarn %d-%04d", round, i);
    list.push_back(DiscoveredService::fromBrowseResult(
        BrowseResult{Endpoint::service(name, "_oca._tcp.", "local."), TXTRecord{{"model", "TARN-8"}}}));
  }
  return list;
}

// As the registry applies a browse batch: each record, then its pending probe state.
void putAll(MDNSServiceDiscovery& registry, const std::vector<DiscoveredService>& list) {
  for (const auto& record : list) {
    test::put(test::RegistryAccess::tcpDevices(registry), record);
    test::RegistryAccess::deviceProbeStatuses(registry).mutate(
        [&](auto& s) { s.insert_or_assign(record.id, DeviceProbeStatus::pending()); });
  }
}

void clearAll(MDNSServiceDiscovery& registry) {
  test::RegistryAccess::tcpDevices(registry).set({});
  test::RegistryAccess::deviceProbeStatuses(registry).set({});
}

// Posts `work` to the main context as one callback.
void postOnce(std::function<void()> work) {
  auto* holder = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Rig {
  GLibMainContext mainContext;
  PostedWork posted;
  test::FakeBrowserFactory browsers;
  std::shared_ptr<test::FakeDeviceNameProber> prober = std::make_shared<test::FakeDeviceNameProber>();
  std::shared_ptr<MDNSServiceDiscovery> registry;
  std::shared_ptr<APIServerManager> serverManager;
  // Before the window: its frame clock's handlers point here until the window is gone.
  FrameRecorder frames;
  Gtk::Window window;
  std::unique_ptr<ContentView> content;

  Rig() {
    const Executor main = mainContext.get_executor();
    registry = MDNSServiceDiscovery::create({
        .mainExecutor = main,
        .backgroundExecutor = main,
        .makeBrowser = browsers.factory(),
        .makeProber = [p = prober] { return p; },
    });
    serverManager = APIServerManager::create(main);
    content =
        std::make_unique<ContentView>(registry, serverManager, TimingExecutor(mainContext.get_executor(), &posted));
    window.set_title("bench-window");
    window.set_default_size(1150, 600);
    window.set_child(*content);
    frames.refreshCount = [this] { return content->refreshCount(); };
    window.signal_realize().connect([this] {
      frames.attach(gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj())),
                    gtk_native_get_surface(GTK_NATIVE(window.gobj())));
    });
  }
  ~Rig() {
    window.unset_child();
    content.reset();
  }

  std::uint64_t refreshes() const { return content->refreshCount(); }
  guint listed() const { return content->sidebar().rows()->get_n_items(); }

  // Lets `count` more frames paint, so what comes next starts from a quiet window.
  void settle(std::size_t count = 5) {
    const auto target = frames.painted() + count;
    if (!runUntil([&] { return frames.painted() >= target; })) giveUp("settling");
  }
};

// Where the time from putting the records in to the painted frame went, in ms, named.
using Parts = std::vector<std::pair<std::string, double>>;

// The time between consecutive phase starts of a frame, the last one up to its end.
void addPhases(Parts& parts, const Frame& frame, const char* indent) {
  for (int i = 0; i < phaseCount; ++i) {
    if (!frame.phases[i]) continue;
    auto next = frame.end;
    for (int j = i + 1; j < phaseCount; ++j)
      if (frame.phases[j]) {
        next = *frame.phases[j];
        break;
      }
    parts.emplace_back(std::string(indent) + phaseNames[i], ms(next - *frame.phases[i]));
  }
}

// From the callback that puts the records in until the end of the first frame that began
// after the refresh had filled the store.
Parts measureShow(Rig& rig, int round) {
  const auto list = records(round);
  const auto before = rig.refreshes();
  const auto postedBefore = rig.posted.durations.size();
  Clock::time_point start;
  postOnce([&] {
    start = Clock::now();
    putAll(*rig.registry, list);
  });
  const auto firstFrame = rig.frames.painted();
  const auto shownIn = [&]() -> const Frame* {
    for (auto i = firstFrame; i < rig.frames.frames.size(); ++i)
      if (rig.frames.frames[i].refreshesAtStart > before) return &rig.frames.frames[i];
    return nullptr;
  };
  if (!runUntil([&] { return shownIn() != nullptr; })) giveUp("the first frame with all devices");
  if (rig.listed() != deviceCount || rig.posted.durations.size() != postedBefore + 1) {
    std::fprintf(stderr, "bench-window: %u rows listed after %zu refreshes\n", rig.listed(),
                 rig.posted.durations.size() - postedBefore);
    std::exit(2);
  }
  const Frame frame = *shownIn();
  const auto sizing = [&](Clock::time_point from, Clock::time_point to) {
    double sum = 0;
    for (const auto& [begin, end] : rig.frames.sizeComputations)
      if (begin >= from && end <= to) sum += ms(end - begin);
    return sum;
  };
  Parts parts{
      {"total: put-in callback start -> after-paint end", ms(frame.end - start)},
      {"  put-in callback start -> refresh start", ms(rig.posted.lastStart - start)},
      {"  refresh()", rig.posted.durations.back()},
      {"  refresh end -> frame start", ms(frame.start - rig.posted.lastEnd)},
      {"    of it in toplevel size computations", sizing(rig.posted.lastEnd, frame.start)},
      {"  frame (first phase start -> after-paint end)", ms(frame.end - frame.start)},
  };
  addPhases(parts, frame, "      ");
  parts.emplace_back("    of the frame in toplevel size computations", sizing(frame.start, frame.end));
  int rowWidgets = 0;
  for (auto* child = gtk_widget_get_first_child(GTK_WIDGET(rig.content->sidebar().listView().gobj())); child != nullptr;
       child = gtk_widget_get_next_sibling(child))
    ++rowWidgets;
  parts.emplace_back("row widgets in the list view (count)", rowWidgets);
  return parts;
}

void printRow(const char* what, double median, double p95, double max, const char* goal) {
  std::printf("  %-46s %9.3f %9.3f %9.3f   %s\n", what, median, p95, max, goal);
}

}  // namespace

int main() {
  if (!gtk_init_check()) {
    std::fputs("bench-window: no display (run it through bench/ui/run.sh)\n", stderr);
    return 2;
  }
  Gtk::init_gtkmm_internals();
  installStyles(Gdk::Display::get_default());
  // However a step goes wrong, the run ends.
  g_timeout_add_seconds(
      50, [](gpointer) -> gboolean { giveUp("the whole run"); }, nullptr);

  auto rig = std::make_unique<Rig>();
  rig->window.present();
  if (!runUntil([&] { return rig->window.get_mapped(); })) giveUp("mapping the window");
  rig->settle(10);

  // 1. Time until the list first shows all devices; again with the rows' widgets warm.
  std::vector<Parts> shows;
  for (int round = 0; round < 6; ++round) {
    if (round > 0) {
      clearAll(*rig->registry);
      if (!runUntil([&] { return rig->listed() == 0; })) giveUp("clearing the list");
      rig->settle();
    }
    shows.push_back(measureShow(*rig, round));
    rig->settle();
  }
  const int lastRound = 5;
  const auto ids = [&] {
    std::vector<std::string> v;
    for (const auto& r : records(lastRound)) v.push_back(r.id);
    return v;
  }();

  // 2. One device's probe state changes, then a frame paints; the posted refresh is timed.
  // Rows near the top are on screen (their widgets redraw); rows far down are not.
  std::vector<double> onScreen, offScreen, unchanged;
  for (int rep = 0; rep < 300; ++rep) {
    const bool visible = rep % 2 == 0;
    const auto& id = ids[visible ? (rep / 2) % 4 : 500 + (rep / 2) % 400];
    {
      const auto& statuses = rig->registry->deviceProbeStatuses();
      auto it = statuses.find(id);
      const bool pending = it != statuses.end() && it->second.kind() == DeviceProbeStatus::Kind::pending;
      const auto before = rig->posted.durations.size();
      test::RegistryAccess::deviceProbeStatuses(*rig->registry).mutate([&](auto& s) {
        s.insert_or_assign(id, pending ? DeviceProbeStatus::success() : DeviceProbeStatus::pending());
      });
      if (!runUntil([&] { return rig->posted.durations.size() > before; })) giveUp("a single refresh");
      (visible ? onScreen : offScreen).push_back(rig->posted.durations.back());
      rig->settle(1);
    }
  }
  // The same call with nothing changed: what every refresh pays whatever the change; once
  // after a frame, as above (a frame leaves the caches cold), once back to back (warm).
  std::vector<double> warm;
  for (int rep = 0; rep < 100; ++rep) {
    rig->settle(1);
    auto start = Clock::now();
    rig->content->refresh();
    unchanged.push_back(ms(Clock::now() - start));
    start = Clock::now();
    rig->content->refresh();
    warm.push_back(ms(Clock::now() - start));
  }
  // Two parts of every refresh on their own, warm: the merged, sorted list and its rows.
  std::vector<double> listing, rowing;
  for (int rep = 0; rep < 100; ++rep) {
    auto start = Clock::now();
    const auto devices = rig->registry->allDevices();
    listing.push_back(ms(Clock::now() - start));
    start = Clock::now();
    const auto rows = deviceRows(*rig->registry, devices, std::nullopt);
    rowing.push_back(ms(Clock::now() - start));
  }
  rig->settle();

  // 3 and 4. Every device's probe state changes within one callback.
  const auto refreshesBefore = rig->refreshes();
  const auto postedBefore = rig->posted.durations.size();
  const auto framesBefore = rig->frames.painted();
  Clock::time_point burstStart, burstEnd;
  postOnce([&] {
    burstStart = Clock::now();
    for (const auto& id : ids) {
      test::RegistryAccess::deviceProbeStatuses(*rig->registry).mutate([&](auto& s) {
        s.insert_or_assign(id, DeviceProbeStatus::success());
      });
    }
    burstEnd = Clock::now();
  });
  if (!runUntil([&] { return rig->posted.durations.size() > postedBefore; })) giveUp("the burst's refresh");
  const auto refreshEnd = rig->posted.lastEnd;
  // Frames right after the burst: 500 ms of them (the placeholder's spinner keeps painting).
  runUntil([&] { return Clock::now() - refreshEnd > std::chrono::milliseconds(500); }, std::chrono::seconds(2));
  const auto refreshesAfter = rig->refreshes();
  const double burstRefresh = rig->posted.durations.at(postedBefore);

  // The last frame that ended before the burst began opens the window of frames measured.
  std::vector<double> intervals, frameWork;
  const auto& all = rig->frames.frames;
  std::size_t first = framesBefore;
  while (first > 0 && all[first - 1].end > burstStart) --first;
  if (first > 0) --first;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) intervals.push_back(ms(all[i].end - all[i - 1].end));
    if (all[i].end > burstStart) frameWork.push_back(ms(all[i].end - all[i].start));
  }

  // Report.
  std::printf("bench-window: %d devices, window 1150x600, GSK renderer %s\n", deviceCount,
              g_getenv("GSK_RENDERER") ? g_getenv("GSK_RENDERER") : "(default)");
  std::printf("\n1. records put in -> end of the first frame painted after the refresh (ms)\n");
  std::printf("  %-46s %9s %9s %9s   (rounds 2-%zu: list emptied between)\n", "", "round 1", "median", "max",
              shows.size());
  for (std::size_t part = 0; part < shows[0].size(); ++part) {
    std::vector<double> warm;
    for (std::size_t round = 1; round < shows.size(); ++round)
      for (const auto& [name, value] : shows[round])
        if (name == shows[0][part].first) warm.push_back(value);
    std::printf("  %-46s %9.3f %9.3f %9.3f   %s\n", shows[0][part].first.c_str(), shows[0][part].second,
                percentile(warm, 50), maxOf(warm), part == 0 ? "goal < 100" : "");
  }

  std::printf(
      "\n2. main-thread time of the posted refresh after one status change (ms)   median       p95       max\n");
  std::vector<double> both = onScreen;
  both.insert(both.end(), offScreen.begin(), offScreen.end());
  printRow(("all (" + std::to_string(both.size()) + ")").c_str(), percentile(both, 50), percentile(both, 95),
           maxOf(both), "goal < 2");
  printRow(("row on screen (" + std::to_string(onScreen.size()) + ")").c_str(), percentile(onScreen, 50),
           percentile(onScreen, 95), maxOf(onScreen), "");
  printRow(("row off screen (" + std::to_string(offScreen.size()) + ")").c_str(), percentile(offScreen, 50),
           percentile(offScreen, 95), maxOf(offScreen), "");
  printRow(("refresh(), nothing changed, after a frame (" + std::to_string(unchanged.size()) + ")").c_str(),
           percentile(unchanged, 50), percentile(unchanged, 95), maxOf(unchanged), "");
  printRow(("refresh(), nothing changed, right again (" + std::to_string(warm.size()) + ")").c_str(),
           percentile(warm, 50), percentile(warm, 95), maxOf(warm), "");
  printRow("  of which allDevices() alone", percentile(listing, 50), percentile(listing, 95), maxOf(listing), "");
  printRow("  of which deviceRows() alone", percentile(rowing, 50), percentile(rowing, 95), maxOf(rowing), "");

  const auto burstRefreshes = refreshesAfter - refreshesBefore;
  std::printf("\n3. burst: %zu status changes in one callback\n", ids.size());
  std::printf("  refreshCount before %llu, after %llu: %llu refresh(es)   %s\n",
              static_cast<unsigned long long>(refreshesBefore), static_cast<unsigned long long>(refreshesAfter),
              static_cast<unsigned long long>(burstRefreshes), burstRefreshes == 1 ? "ok" : "WRONG: expected 1");

  std::printf("\n4. frames from the last one before the burst to 500 ms after its refresh (%zu frames)\n",
              frameWork.size());
  std::printf("  %-46s %9.3f\n", "burst callback (1000 mutations)", ms(burstEnd - burstStart));
  std::printf("  %-46s %9.3f\n", "its refresh()", burstRefresh);
  std::printf("  %-46s %9s %9s %9s\n", "", "median", "p95", "max");
  printRow("interval between after-paints", percentile(intervals, 50), percentile(intervals, 95), maxOf(intervals),
           "goal: none over 16 ms");
  printRow("frame phases (first phase -> after-paint)", percentile(frameWork, 50), percentile(frameWork, 95),
           maxOf(frameWork), "goal: none over 16 ms");

  rig.reset();
  return burstRefreshes == 1 ? 0 : 1;
}
