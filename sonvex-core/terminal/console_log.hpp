#pragma once
// Which log records the console programs print. The product's own modules
// (targets beginning with "sonvex") and all other modules get separate
// thresholds: the program chooses a default per command, libraries get at most
// warn, and SONVEX_LOG naming one level overrides both.
//
// Thread: any; nothing here keeps state.
#include <optional>
#include <string_view>

#include "sonvex-log/level.hpp"

namespace sonvex_core::terminal {

// A threshold: a level, or nothing for "off". A record passes when its level is
// no more detailed than the threshold; "off" lets nothing through.
using LevelFilter = std::optional<sonvex_log::Level>;

inline constexpr const char* kLogLevelVariable = "SONVEX_LOG";

struct ConsoleLogLevels {
  LevelFilter own;     // targets whose first six bytes are "sonvex"
  LevelFilter others;  // every other target
  bool operator==(const ConsoleLogLevels&) const = default;
};

// Off < error < warn < info < debug < trace.
[[nodiscard]] bool less_detailed(LevelFilter a, LevelFilter b) noexcept;
[[nodiscard]] bool passes(LevelFilter threshold, sonvex_log::Level level) noexcept;

// With the variable naming a level ("off", "error", "warn", "info", "debug" or
// "trace" in any letter case, white space around ignored), that level for
// both; otherwise (any other text, per-module directives included) the default
// for the own targets and the lesser of the default and warn for the others.
[[nodiscard]] ConsoleLogLevels console_log_levels(LevelFilter default_level,
                                                  std::optional<std::string_view> variable);
// The same with the variable read from the environment.
[[nodiscard]] ConsoleLogLevels console_log_levels(LevelFilter default_level);

// Whether a record of this target and level is printed. The target test is a
// plain byte comparison, so "sonvex_core::config" counts as own and "sonve"
// does not.
[[nodiscard]] bool console_log_target_filter(const ConsoleLogLevels& levels,
                                             std::string_view target,
                                             sonvex_log::Level level) noexcept;

// The more detailed of the two: the most any logger needs to produce.
[[nodiscard]] LevelFilter console_max_level(const ConsoleLogLevels& levels) noexcept;

}  // namespace sonvex_core::terminal
