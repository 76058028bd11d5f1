#pragma once
// Runs tools/phone-sim as a child process (argument vector, no shell) and collects
// its output, for tests that need a phone speaking the real protocol.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sonvex_e2e {

struct PhoneSimRun {
  int exit_code = -1;  // -1: did not end in time (it was killed)
  std::string output;  // what it printed
};

// The phone-sim program of this build.
[[nodiscard]] std::string phone_sim_path();

// Runs it with the arguments and waits at most `limit`.
[[nodiscard]] PhoneSimRun run_phone_sim(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit);

}  // namespace sonvex_e2e
