/*
 * Gives each phase its log name, reduces the window's flags to one phase, reports only real
 * changes through the tracker, and logs each change, starting activation on a move to active.
 */
#include "ScenePhase.h"

#include <string>

#include "platform/runtime/Log.h"

namespace tarn {

std::string_view scenePhaseName(ScenePhase phase) {
  switch (phase) {
    case ScenePhase::background: return "background";
    case ScenePhase::inactive: return "inactive";
    case ScenePhase::active: return "active";
  }
  // Reached only for a value outside the three enumerators, and the name is then empty.
  return {};
}

ScenePhase scenePhaseOf(bool windowActive, bool minimized, bool mapped) {
  // Minimized or unmapped wins over focus, so a minimized window that still reports active counts
  // as background.
  if (minimized || !mapped) return ScenePhase::background;
  return windowActive ? ScenePhase::active : ScenePhase::inactive;
}

void ScenePhaseTracker::observe(ScenePhase phase) {
  const auto previous = current_;
  current_ = phase;
  // On the first observation previous is empty, so current_ is only set and onChange_ is not
  // called.
  if (previous && *previous != phase && onChange_) onChange_(*previous, phase);
}

void handleScenePhaseChange(ScenePhase old, ScenePhase now, const std::function<void()>& startActivation) {
  logLine("🔄 ScenePhase changed: " + std::string(scenePhaseName(old)) + " → " + std::string(scenePhaseName(now)));
  switch (now) {
    case ScenePhase::background: logLine("⏸️ App going to background..."); break;
    case ScenePhase::inactive: logLine("⏸️ App became inactive..."); break;
    case ScenePhase::active:
      logLine("▶️ App became active!");
      if (startActivation) startActivation();
      break;
  }
}

}  // namespace tarn
