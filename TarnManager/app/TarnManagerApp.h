#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include "TarnManager/app/ProgramCore.h"
#include "TarnManager/app/ScenePhase.h"
#include "TarnManager/ui/ContentView.h"
#include "platform/runtime/GLibMainContext.h"
#include "platform/runtime/Task.h"

namespace tarn {

// The program as a GTK application: one window holding the content view, the program
// core (registry and server manager) for the life of the process, the start-up task
// while the window's content is shown, and an activation each time the window becomes
// the active one. Closing the window stops everything in order and ends the program.
class TarnManagerApp : public Gtk::Application {
 public:
  static constexpr const char* applicationID = "com.tarnManager.TarnManager";
  static constexpr int defaultWidth = 1150;
  static constexpr int defaultHeight = 600;
  // How long the windows' focus must stay put before it counts as a phase.
  static constexpr std::chrono::milliseconds phaseSettleTime{150};

  // The program logs its start banner before it makes the application.
  static Glib::RefPtr<TarnManagerApp> create();
  ~TarnManagerApp() override;

  // The program core could not be made; the application then ends at once.
  bool startFailed() const { return startFailed_; }

 protected:
  TarnManagerApp();
  void on_startup() override;
  void on_activate() override;

 private:
  void createWindow();
  void watchScenePhase();
  void watchToplevels();
  void scheduleScenePhaseSample();
  void sampleScenePhase();
  void stopWatchingScenePhase();
  bool closeRequested();
  Awaitable<void> shutDown();

  std::unique_ptr<GLibMainContext> mainContext_;
  std::shared_ptr<ProgramCore> core_;
  std::unique_ptr<Gtk::ApplicationWindow> window_;
  std::unique_ptr<ContentView> content_;
  ScenePhaseTracker phases_;
  Task startUpTask_;
  bool shuttingDown_ = false;
  bool startFailed_ = false;
  // What the phase is read from: the window's surface (minimized or not), and whether any
  // of the program's windows is the active one.
  Glib::RefPtr<Gdk::Surface> stateSurface_;
  gulong surfaceState_ = 0;
  Glib::RefPtr<Gio::ListModel> toplevels_;
  gulong toplevelsChanged_ = 0;
  std::vector<std::pair<GtkWindow*, gulong>> activeWatches_;
  sigc::connection phaseSample_;
};

}  // namespace tarn
