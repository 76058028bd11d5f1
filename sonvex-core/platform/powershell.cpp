/*
 * Supplies the shell instance for a platform without PowerShell, whose runs fail at once, and the
 * quoting for single-quoted literals.
 */
#include "sonvex-core/platform/powershell.hpp"

namespace sonvex_core::platform {
namespace {

// Nothing here can raise an elevation prompt, so nothing is started.
class AbsentPowerShell final : public PowerShell {
 public:
  std::expected<ProgramResult, RunError> run(const std::vector<std::string>&,
                                             std::chrono::seconds) override {
    return std::unexpected(RunError{RunError::Kind::SpawnFailed, std::string(kNoPowerShell)});
  }
};

}  // namespace

PowerShell& system_powershell() {
  // One instance serves all callers; it has no state, so sharing it between threads needs no lock.
  static AbsentPowerShell shell;
  return shell;
}

std::string ps_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Each quote is followed by a second one: it's becomes it''s.
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace sonvex_core::platform
