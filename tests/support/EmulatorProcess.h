#pragma once

// tarn-device-emulator as a child process of a test, with its stdin and stdout on pipes.
// Tests that include this define TARN_EMULATOR_PATH.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tarn::test {

using Clock = std::chrono::steady_clock;

inline int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// The emulator as a child process, with its stdin and stdout on pipes.
class EmulatorProcess {
 public:
  struct Listening {
    std::string name;
    std::string address;
    std::uint16_t port;
  };

  // Files in place of the usual stdin (a pipe that send() writes to) and stderr (the test's).
  struct Redirects {
    std::string stdinFrom;  // read from
    std::string stderrTo;   // created or emptied
  };

  explicit EmulatorProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                           std::string program = TARN_EMULATOR_PATH, const Redirects& redirects = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (redirects.stdinFrom.empty()) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, redirects.stdinFrom.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!redirects.stderrTo.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, redirects.stderrTo.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (!redirects.stdinFrom.empty()) closeStdin();
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(rc));
  }

  ~EmulatorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    ::close(stdout_);
  }

  // Next stdout line, or nothing at end of output or deadline.
  std::optional<std::string> readLine(Clock::time_point deadline = Clock::now() + std::chrono::seconds(10)) {
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, millisUntil(deadline)) <= 0) return std::nullopt;
      char chunk[1024];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, std::size_t(n));
    }
  }

  // Reads the listening lines up to "ready".
  std::vector<Listening> waitReady() {
    std::vector<Listening> devices;
    while (auto line = readLine()) {
      if (*line == "ready") return devices;
      const auto fields = split(*line, '\t');
      if (fields.size() == 5 && fields[0] == "listening" && fields[1] == std::to_string(devices.size())) {
        devices.push_back({fields[2], fields[3], std::uint16_t(std::stoi(fields[4]))});
      } else {
        ADD_FAILURE() << "unexpected line before ready: " << *line;
      }
    }
    throw std::runtime_error("the emulator never got ready");
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Its process id while it runs (until it has been reaped).
  pid_t pid() const { return pid_; }

  // Once it has been reaped there is no one to signal (and kill(-1) would reach everything).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // waitpid status once it has exited on its own.
  int wait() {
    if (pid_ <= 0) return exitStatus_.value_or(0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = status;
    return status;
  }

  // waitpid status if it has exited by now; nothing while it runs.
  std::optional<int> exitStatus() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
      pid_ = -1;
      exitStatus_ = status;
    }
    return exitStatus_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

}  // namespace tarn::test
