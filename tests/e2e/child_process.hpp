#pragma once
// Runs a program as a child process (argument vector, no shell) and collects its
// output: tools/phone-sim as the phone, pactl for a private sink.
#include <chrono>
#include <string>
#include <vector>

namespace sonvex_e2e {

struct ChildRun {
  int exit_code = -1;  // -1: did not end in time (it was killed)
  std::string output;  // standard output and error together
};

// argv[0] is the program's path, or its name to look up on PATH.
[[nodiscard]] ChildRun run_child(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit);

// The phone-sim program of this build.
[[nodiscard]] std::string phone_sim_path();

[[nodiscard]] inline ChildRun run_phone_sim(std::vector<std::string> args,
                                            std::chrono::milliseconds limit) {
  args.insert(args.begin(), phone_sim_path());
  return run_child(args, limit);
}

}  // namespace sonvex_e2e
