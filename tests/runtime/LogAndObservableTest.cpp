/*
 * Checks that logLine writes each line whole to stdout while many threads log at once, and that a
 * Published value announces objectWillChange before every change, even one that leaves the value
 * as it was.
 */
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/runtime/Log.h"
#include "platform/runtime/ObservableObject.h"

namespace tarn {
namespace {

TEST(LogTest, LinesFromManyThreadsReachStdoutWhole) {
  char path[] = "/tmp/tarn-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushed before the redirect and again before the restore, so no buffered output lands on the
  // wrong side of it.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);

  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logLine("🔍 thread " + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // A line cut by another thread's output would miss this prefix or the 200-character tail.
    EXPECT_EQ(line.rfind("🔍 thread ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - payload.size()), payload);
  }
  // 8 threads, each writing 100 lines.
  EXPECT_EQ(count, 800);
  std::remove(path);
}

struct Model : ObservableObject {
  Published<int> count{*this, 1};
  Published<std::vector<int>> items{*this};
};

TEST(ObservableObjectTest, ObserversHearOfEveryChangeBeforeItTakesEffect) {
  Model model;
  std::vector<std::pair<int, std::size_t>> seen;  // state at announcement time
  model.objectWillChange.connect([&] { seen.emplace_back(*model.count, model.items->size()); });

  model.count.set(2);
  model.items.mutate([](auto& v) { v.push_back(7); });
  model.count.set(2);  // an unchanged value is still announced
  const std::size_t erased = model.items.mutate([](auto& v) { return std::erase(v, 99); });

  EXPECT_EQ(erased, 0u);
  // Each announcement sees the state before its change: count 1 with no items before set(2), 2 and
  // 0 before the push, then 2 and 1 before both the repeated set and the erase that removes
  // nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::size_t>>{{1, 0}, {2, 0}, {2, 1}, {2, 1}}));
  EXPECT_EQ(*model.count, 2);
  EXPECT_EQ(model.items.get(), std::vector<int>{7});
}

}  // namespace
}  // namespace tarn
