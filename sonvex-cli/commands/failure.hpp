#pragma once
// A command's failure: the text the dispatcher prints after "error: " and the
// exit status the program ends with.
#include <expected>
#include <string>
#include <utility>

namespace sonvex_cli::commands {

inline constexpr int kFailedExit = 1;
// Input refused (an unknown name, a value out of range or of the wrong kind);
// nothing was changed.
inline constexpr int kRefusedExit = 2;

struct Failure {
  std::string text;
  int exit_status = kFailedExit;

  Failure(std::string t, int status = kFailedExit) : text(std::move(t)), exit_status(status) {}
  bool operator==(const Failure&) const = default;
};

using Outcome = std::expected<void, Failure>;

[[nodiscard]] inline std::unexpected<Failure> refused(std::string text) {
  return std::unexpected(Failure(std::move(text), kRefusedExit));
}

}  // namespace sonvex_cli::commands
