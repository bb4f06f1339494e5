// How the window's state becomes the application's phase, and what a phase change does.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TarnManager/app/ScenePhase.h"
#include "tests/support/CapturedLog.h"

namespace tarn::test {
namespace {

using Lines = std::vector<std::string>;
using enum ScenePhase;

// Covers all eight combinations of the three window flags: only an active, unminimized and mapped
// window is active, and only an inactive, unminimized and mapped one is inactive.
TEST(ScenePhaseTest, PhaseOfTheWindow) {
  struct Case {
    bool windowActive, minimized, mapped;
    ScenePhase phase;
  };
  const Case cases[] = {
      {true, false, true, active},
      {false, false, true, inactive},
      // A minimized or unmapped window is in the background even while it still counts as active.
      {true, true, true, background},
      {false, true, true, background},
      {true, false, false, background},
      {false, false, false, background},
      {true, true, false, background},
      {false, true, false, background},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scenePhaseOf(c.windowActive, c.minimized, c.mapped), c.phase)
        << "active " << c.windowActive << ", minimized " << c.minimized << ", mapped " << c.mapped;
  }
}

// The tracker reports no phase until its first observation, which sets the starting phase without
// a callback; after that it calls back only when an observed phase differs from the current one.
TEST(ScenePhaseTest, TrackerReportsOnlyRealChanges) {
  std::vector<std::pair<ScenePhase, ScenePhase>> changes;
  ScenePhaseTracker tracker([&](ScenePhase old, ScenePhase now) { changes.emplace_back(old, now); });
  EXPECT_FALSE(tracker.current());

  tracker.observe(active);  // the first phase seen is where the program starts
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(tracker.current(), active);

  // Starting from active, this sequence yields five calls: the leading active and the repeated
  // inactive and background each match the current phase and are dropped.
  for (const auto phase : {active, inactive, inactive, background, background, active, inactive, active}) {
    tracker.observe(phase);
  }
  const std::vector<std::pair<ScenePhase, ScenePhase>> expected{
      {active, inactive}, {inactive, background}, {background, active}, {active, inactive}, {inactive, active}};
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(tracker.current(), active);
}

// Each case checks both lines logged for the change and that the activation function runs once
// exactly when the new phase is active.
TEST(ScenePhaseTest, AChangeIsLoggedAndOnlyBecomingActiveStartsActivation) {
  struct Case {
    ScenePhase old, now;
    Lines lines;
    int activations;
  };
  const Case cases[] = {
      {active, inactive, {"🔄 ScenePhase changed: active → inactive", "⏸️ App became inactive..."}, 0},
      {inactive, background, {"🔄 ScenePhase changed: inactive → background", "⏸️ App going to background..."}, 0},
      {active, background, {"🔄 ScenePhase changed: active → background", "⏸️ App going to background..."}, 0},
      {background, inactive, {"🔄 ScenePhase changed: background → inactive", "⏸️ App became inactive..."}, 0},
      {inactive, active, {"🔄 ScenePhase changed: inactive → active", "▶️ App became active!"}, 1},
      {background, active, {"🔄 ScenePhase changed: background → active", "▶️ App became active!"}, 1},
  };
  for (const auto& c : cases) {
    // Constructed inside the loop, so each case compares a fresh capture.
    CapturedLog log;
    int activations = 0;
    handleScenePhaseChange(c.old, c.now, [&] { ++activations; });
    EXPECT_EQ(log.lines(), c.lines);
    // The first expected line names the transition, so a failure shows which case broke.
    EXPECT_EQ(activations, c.activations) << c.lines.front();
  }
}

// From the initial inactive, the sequence makes four changes (to active, inactive, background,
// active), two of them into active, so activation runs twice and two lines per change give eight.
TEST(ScenePhaseTest, EveryReturnToActiveStartsActivationOnce) {
  CapturedLog log;
  int activations = 0;
  ScenePhaseTracker tracker(
      [&](ScenePhase old, ScenePhase now) { handleScenePhaseChange(old, now, [&] { ++activations; }); });
  for (const auto phase : {inactive, active, active, inactive, background, active, active}) {
    tracker.observe(phase);
  }
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(log.lines().size(), 8u);
}

}  // namespace
}  // namespace tarn::test
