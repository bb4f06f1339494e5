#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace tarn {

// How present the application is, derived from its window.
enum class ScenePhase { background, inactive, active };

std::string_view scenePhaseName(ScenePhase phase);

// Active while the window is the active one; background while it is minimized or not
// mapped; inactive otherwise.
ScenePhase scenePhaseOf(bool windowActive, bool minimized, bool mapped);

// Turns the window's phase, sampled whenever something about it changes, into phase
// changes: the first phase seen is not a change, nor is the same phase seen again.
class ScenePhaseTracker {
 public:
  using ChangeHandler = std::function<void(ScenePhase old, ScenePhase now)>;
  explicit ScenePhaseTracker(ChangeHandler onChange) : onChange_(std::move(onChange)) {}

  void observe(ScenePhase phase);
  std::optional<ScenePhase> current() const { return current_; }

 private:
  ChangeHandler onChange_;
  std::optional<ScenePhase> current_;
};

// Logs a phase change; a change to active then calls `startActivation`, once per change.
void handleScenePhaseChange(ScenePhase old, ScenePhase now, const std::function<void()>& startActivation);

}  // namespace tarn
