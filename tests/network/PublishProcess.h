/*
 * Runs avahi-publish as a child process to announce one service for a test, and ends that process
 * with SIGTERM when the service is withdrawn or the object is destroyed.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarn::test {

// A service announced by an avahi-publish child process, withdrawn when it ends.
class PublishProcess {
 public:
  PublishProcess(const std::string& name, const std::string& type, std::uint16_t port,
                 const std::vector<std::string>& txt) {
    // TXT entries follow the name, type and port as extra arguments.
    std::vector<std::string> args{"avahi-publish", "-s", name, type, std::to_string(port)};
    args.insert(args.end(), txt.begin(), txt.end());
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay alive until the spawn call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // It reports each registration on stdout; failures still show on stderr.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH and returns an error number rather than setting errno.
    const int error = posix_spawnp(&pid_, "avahi-publish", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start avahi-publish");
  }
  ~PublishProcess() { withdraw(); }
  PublishProcess(const PublishProcess&) = delete;
  PublishProcess& operator=(const PublishProcess&) = delete;

  void withdraw() {
    // A pid of zero or less means the process never started or was already withdrawn, so a second
    // withdraw, or the destructor after one, does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting reaps the child before pid_ is cleared.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarn::test
