#pragma once
// Running a helper program with an argument vector (never through a shell) and
// collecting what it prints, within a deadline.
//
// The child gets /dev/null (or the given text) as input, no descriptor of ours beyond its output
// pipes, and default handling of SIGINT, SIGTERM and SIGPIPE.
//
// Thread: any; each call waits on its own child.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonvex_core::platform {

enum class OnTimeout {
  Kill,   // kill the child and fail with TimedOut
  Leave,  // let it run on (reaped in the background) and report StillRunning
};

struct RunLimits {
  std::chrono::milliseconds timeout{10'000};
  OnTimeout on_timeout = OnTimeout::Kill;
  std::size_t max_output_bytes = 1 << 20;  // per stream; the rest is read and dropped
  // Given to the child on its standard input, which is then closed; /dev/null when
  // absent.
  std::optional<std::string> input = std::nullopt;
};

struct ProgramResult {
  enum class End { Exited, Signalled, StillRunning };
  End end = End::Exited;
  int code = 0;  // the exit code, or the signal number
  std::string out;
  std::string err;

  [[nodiscard]] bool succeeded() const { return end == End::Exited && code == 0; }
};

struct RunError {
  enum class Kind { SpawnFailed, TimedOut };
  Kind kind = Kind::SpawnFailed;
  std::string detail;  // the system's text for SpawnFailed
};

// Runs program (a path; no PATH lookup) with args (without the program name),
// in working_dir when one is given (a missing one fails the spawn). The child's
// output is gathered until it exits; output that a grandchild keeps writing
// after that is not waited for.
[[nodiscard]] std::expected<ProgramResult, RunError> run_program(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const RunLimits& limits = {}, const std::filesystem::path& working_dir = {});

// Starts program with args and returns at once with its process id; the child
// keeps this process's standard output and error and is reaped in the
// background when it ends.
[[nodiscard]] std::expected<std::uint32_t, RunError> start_program(
    const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace sonvex_core::platform

template <>
struct fmt::formatter<sonvex_core::platform::RunError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_core::platform::RunError& e, fmt::format_context& ctx) const {
    using Kind = sonvex_core::platform::RunError::Kind;
    return fmt::format_to(ctx.out(), "{}",
                          e.kind == Kind::TimedOut ? std::string("timed out") : e.detail);
  }
};
