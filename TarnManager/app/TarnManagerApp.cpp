#include "TarnManagerApp.h"

#include <algorithm>
#include <iostream>

#include <glibmm/main.h>

#include "TarnManager/ui/Styles.h"

namespace tarn {

Glib::RefPtr<TarnManagerApp> TarnManagerApp::create() {
  return Glib::make_refptr_for_instance(new TarnManagerApp());
}

TarnManagerApp::TarnManagerApp()
    : Gtk::Application(applicationID), phases_([this](ScenePhase old, ScenePhase now) {
        handleScenePhaseChange(old, now, [this] {
          // Each activation is its own task; nothing keeps, awaits or cancels it.
          spawnTask(mainContext_->get_executor(), [core = core_] { return core->activate(); });
        });
      }) {}

TarnManagerApp::~TarnManagerApp() {
  stopWatchingScenePhase();
  // The content is the window's child: out of it before either goes.
  if (window_) window_->unset_child();
  content_.reset();
  window_.reset();
}

void TarnManagerApp::on_startup() {
  Gtk::Application::on_startup();
  // Only the primary instance gets here: a second launch hands its activation over.
  mainContext_ = std::make_unique<GLibMainContext>();
  try {
    core_ = ProgramCore::create(mainContext_->get_executor());
  } catch (const std::exception& e) {
    // DNS-SD could not be set up at all (a missing daemon is no such case).
    std::cerr << "tarn-manager: " << e.what() << "\n";
    startFailed_ = true;
    return;
  }
  installStyles(Gdk::Display::get_default());
}

void TarnManagerApp::on_activate() {
  if (startFailed_) {
    quit();
    return;
  }
  if (shuttingDown_) return;
  if (!window_) createWindow();
  window_->present();
}

void TarnManagerApp::createWindow() {
  window_ = std::make_unique<Gtk::ApplicationWindow>();
  window_->set_title("TarnManager");
  window_->set_default_size(defaultWidth, defaultHeight);
  window_->add_css_class("tarn-main");
  content_ = std::make_unique<ContentView>(core_->registry(), core_->serverManager(), mainContext_->get_executor());
  window_->set_child(*content_);
  add_window(*window_);

  // The start-up task runs while the content is shown.
  content_->signal_map().connect([this] {
    if (shuttingDown_ || (startUpTask_ && !startUpTask_.finished())) return;
    startUpTask_ = spawnTask(mainContext_->get_executor(), [core = core_] { return core->startUp(); });
  });
  content_->signal_unmap().connect([this] {
    // Closing the window hides it: the shutdown then ends the task without a failure line.
    if (!shuttingDown_) startUpTask_.cancel();
  });
  window_->signal_close_request().connect(sigc::mem_fun(*this, &TarnManagerApp::closeRequested), false);
  watchScenePhase();
}

void TarnManagerApp::watchScenePhase() {
  // The application is active while any of its windows is: moving to its own dialog (the
  // entry dialog, a file chooser) leaves it active, as a sheet does on other desktops.
  toplevels_ = Gtk::Window::get_toplevels();
  toplevelsChanged_ = g_signal_connect_swapped(toplevels_->gobj(), "items-changed",
                                               G_CALLBACK(+[](TarnManagerApp* self) { self->watchToplevels(); }), this);
  watchToplevels();
  window_->signal_map().connect(sigc::mem_fun(*this, &TarnManagerApp::scheduleScenePhaseSample));
  window_->signal_unmap().connect(sigc::mem_fun(*this, &TarnManagerApp::scheduleScenePhaseSample));
  // The surface (and with it the minimized state) exists once the window is realized.
  window_->signal_realize().connect([this] {
    auto surface = window_->get_surface();
    if (!surface || !GDK_IS_TOPLEVEL(surface->gobj())) return;
    surfaceState_ =
        g_signal_connect_swapped(surface->gobj(), "notify::state",
                                 G_CALLBACK(+[](TarnManagerApp* self) { self->scheduleScenePhaseSample(); }), this);
    stateSurface_ = surface;
  });
}

void TarnManagerApp::watchToplevels() {
  // Windows that are gone took their handlers with them; the others are watched afresh.
  const guint count = g_list_model_get_n_items(toplevels_->gobj());
  std::vector<GtkWindow*> current;
  for (guint i = 0; i < count; ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels_->gobj(), i));
    current.push_back(window);
    g_object_unref(window);
  }
  for (const auto& [window, handler] : activeWatches_) {
    if (std::find(current.begin(), current.end(), window) != current.end())
      g_signal_handler_disconnect(window, handler);
  }
  activeWatches_.clear();
  for (auto* window : current) {
    activeWatches_.emplace_back(
        window,
        g_signal_connect_swapped(window, "notify::is-active",
                                 G_CALLBACK(+[](TarnManagerApp* self) { self->scheduleScenePhaseSample(); }), this));
  }
  scheduleScenePhaseSample();
}

void TarnManagerApp::scheduleScenePhaseSample() {
  // The first phase is the one the window is shown in.
  if (!phases_.current()) {
    sampleScenePhase();
    return;
  }
  // Focus moving between two of the program's windows arrives as a loss and, a little
  // later, a gain: the phase is read once things have been still for a moment.
  phaseSample_.disconnect();
  phaseSample_ = Glib::signal_timeout().connect(
      [this] {
        sampleScenePhase();
        return false;
      },
      phaseSettleTime.count());
}

void TarnManagerApp::sampleScenePhase() {
  if (shuttingDown_ || !window_) return;
  // The first phase counts from the moment the window is shown.
  if (!phases_.current() && !window_->get_mapped()) return;
  bool minimized = false;
  if (auto surface = window_->get_surface(); surface && GDK_IS_TOPLEVEL(surface->gobj())) {
    minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj())) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  }
  bool anyActive = false;
  for (const auto& [window, handler] : activeWatches_) anyActive = anyActive || gtk_window_is_active(window);
  phases_.observe(scenePhaseOf(anyActive, minimized, window_->get_mapped()));
}

void TarnManagerApp::stopWatchingScenePhase() {
  phaseSample_.disconnect();
  if (stateSurface_ && surfaceState_ != 0) g_signal_handler_disconnect(stateSurface_->gobj(), surfaceState_);
  surfaceState_ = 0;
  stateSurface_.reset();
  if (toplevels_ && toplevelsChanged_ != 0) g_signal_handler_disconnect(toplevels_->gobj(), toplevelsChanged_);
  toplevelsChanged_ = 0;
  for (const auto& [window, handler] : activeWatches_) {
    if (g_signal_handler_is_connected(window, handler)) g_signal_handler_disconnect(window, handler);
  }
  activeWatches_.clear();
}

bool TarnManagerApp::closeRequested() {
  if (shuttingDown_) return true;
  shuttingDown_ = true;
  // Stay alive without a window until everything has stopped.
  hold();
  stopWatchingScenePhase();
  window_->set_visible(false);
  asio::co_spawn(mainContext_->get_executor(), shutDown(), asio::detached);
  return true;
}

Awaitable<void> TarnManagerApp::shutDown() {
  co_await core_->shutdown();
  // The views hold the registry and the server manager: they go before the core.
  if (window_) {
    remove_window(*window_);
    window_->unset_child();
  }
  content_.reset();
  window_.reset();
  release();
}

}  // namespace tarn
