// Change announcements turned into one refresh per turn of the loop.

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/CoalescedRefresh.h"

namespace tarn {
namespace {

struct Model : ObservableObject {
  Published<int> value{*this, 0};
  Published<int> other{*this, 0};
};

class CoalescedRefreshTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::vector<int> seen;  // `model.value` as each refresh read it
  Model model;
  std::optional<CoalescedRefresh> refresh{std::in_place, io.get_executor(), [this] { seen.push_back(*model.value); }};

  // Runs what is ready now, as one turn of the loop would.
  void turn() {
    io.restart();
    io.poll();
  }
};

TEST_F(CoalescedRefreshTest, ABurstOfSchedulesGivesOneRefreshAfterTheWork) {
  for (int i = 0; i < 5; ++i) refresh->schedule();
  EXPECT_TRUE(seen.empty()) << "never inside the announcing work";
  turn();
  EXPECT_EQ(seen, std::vector<int>{0});
  turn();
  EXPECT_EQ(seen, std::vector<int>{0});

  refresh->schedule();
  refresh->schedule();
  turn();
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
}

TEST_F(CoalescedRefreshTest, AnnouncedChangesAreReadOnceTheyHaveTakenEffect) {
  Model second;
  refresh->observe(model);
  refresh->observe(second);
  // Each set() announces before it stores, so the refresh must wait for the value.
  model.value.set(1);
  model.value.set(2);
  model.other.mutate([](int& v) { ++v; });
  second.value.set(7);
  turn();
  EXPECT_EQ(seen, std::vector<int>{2});

  model.value.set(3);
  turn();
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST_F(CoalescedRefreshTest, AChangeMadeByTheRefreshGivesAnotherInTheNextTurn) {
  refresh.reset();
  int runs = 0;
  refresh.emplace(io.get_executor(), [&] {
    if (++runs == 1) model.value.set(1);
  });
  refresh->observe(model);
  refresh->schedule();
  io.poll_one();
  EXPECT_EQ(runs, 1);
  io.restart();
  io.poll_one();
  EXPECT_EQ(runs, 2);
  turn();
  EXPECT_EQ(runs, 2);
}

TEST_F(CoalescedRefreshTest, NoRefreshRunsOnceItIsDestroyed) {
  refresh->observe(model);
  model.value.set(1);
  refresh.reset();
  turn();
  EXPECT_TRUE(seen.empty());

  // Nor does a later change reach it.
  model.value.set(2);
  turn();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tarn
