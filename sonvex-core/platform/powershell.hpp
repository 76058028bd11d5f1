#pragma once
// The Windows command shell that every elevated step goes through (a command
// calling Start-Process with "-Verb RunAs"). Only Windows has it: elsewhere the
// system instance refuses without running anything. Tests hand a fake to the
// installers.
//
// Thread: any; implementations hold no mutable state.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/platform/child_process.hpp"

namespace sonvex_core::platform {

class PowerShell {
 public:
  virtual ~PowerShell() = default;
  // Runs powershell with args (never through another shell), capturing its output;
  // a run longer than timeout is ended and fails with RunError::Kind::TimedOut.
  [[nodiscard]] virtual std::expected<ProgramResult, RunError> run(
      const std::vector<std::string>& args, std::chrono::seconds timeout) = 0;
};

// SpawnFailed with this text on platforms without PowerShell.
inline constexpr std::string_view kNoPowerShell = "PowerShell is only available on Windows";

[[nodiscard]] PowerShell& system_powershell();

// The text with every single quote doubled, for a single-quoted PowerShell literal.
[[nodiscard]] std::string ps_quote(std::string_view text);

}  // namespace sonvex_core::platform
