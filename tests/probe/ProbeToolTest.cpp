// tarn-probe end to end: one attempt against emulated devices, its last line and exit status.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/EmulatorProcess.h"

namespace tarn::test {
namespace {

// Holds the tool's output lines and its exit code.
struct ToolRun {
  std::vector<std::string> lines;
  int exitStatus;
};

ToolRun runTool(std::vector<std::string> args) {
  // The probe binary runs under the emulator process wrapper, and closing its stdin leaves it
  // nothing to wait on there.
  EmulatorProcess tool(std::move(args), {}, TARN_PROBE_PATH);
  tool.closeStdin();
  ToolRun run;
  while (auto line = tool.readLine(Clock::now() + std::chrono::seconds(30))) run.lines.push_back(*line);
  const int status = tool.wait();
  // A run that ended by a signal, not an exit, records -1.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ProbeToolTest, PrintsTheNameAndLabelOrTheError) {
  EmulatorProcess emulator({"--device", "Stage Left", "--device", "Empty", "--behaviour", "empty-name"});
  const auto devices = emulator.waitReady();
  // The ports come back in the order the devices were given on the command line.
  const std::string named = std::to_string(devices[0].port), empty = std::to_string(devices[1].port);

  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> lines;
  };
  // Bad arguments (port 70000, port 0, transport sctp, or --service) exit with 2 and print
  // nothing. A device error after connecting exits with 1, and "udp" changes only the label's
  // word.
  const Case cases[] = {
      {{"127.0.0.1", named},
       0,
       {"🔌 Connecting to 127.0.0.1...", "✅ Connected to 127.0.0.1", "Stage Left\t127.0.0.1:" + named + " (tcp)"}},
      {{"127.0.0.1", named, "udp"},
       0,
       {"🔌 Connecting to 127.0.0.1...", "✅ Connected to 127.0.0.1", "Stage Left\t127.0.0.1:" + named + " (udp)"}},
      {{"127.0.0.1", empty}, 1, {"🔌 Connecting to 127.0.0.1...", "✅ Connected to 127.0.0.1", "error: noValue"}},
      {{"127.0.0.1", "70000"}, 2, {}},
      {{"127.0.0.1", "0"}, 2, {}},  // no device listens on port 0
      {{"127.0.0.1", named, "sctp"}, 2, {}},
      {{"--service", "Stage Left"}, 2, {}},
  };
  for (const auto& c : cases) {
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.lines, c.lines) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tarn::test
