/*
 * Runs a program to its end or to a time limit, polling for its exit while its output collects in
 * a temporary file. A file, unlike a pipe, can't fill up and block the child while nobody reads. A
 * program that can't be spawned also reports -1, with empty output.
 */
#include "tests/e2e/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sonvex_e2e {

std::string phone_sim_path() {
  const char* dir = std::getenv("SONVEX_BINARY_DIR");
  // The environment variable wins over the directory compiled in.
  return (std::filesystem::path(dir ? dir : SONVEX_BINARY_DIR) / "bin" / "phone-sim").string();
}

ChildRun run_child(const std::vector<std::string>& argv_text, std::chrono::milliseconds limit) {
  ChildRun run;
  char log_template[] = "/tmp/sonvex-e2e-child-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  // The argument vector needs mutable, null-terminated strings; this copy owns them and must not
  // change while argv points into it.
  std::vector<std::string> owned = argv_text;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Death by signal follows the shell's convention: SIGSEGV, 11, gives 139.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // The blocking wait after the kill reaps the child, so no zombie stays; exit_code keeps its
      // -1.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::close(log_fd);
  std::ifstream in(log_template);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::filesystem::remove(log_template);
  return run;
}

}  // namespace sonvex_e2e
