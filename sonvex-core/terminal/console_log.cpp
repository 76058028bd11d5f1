/*
 * Turns a command's default level and an optional environment text into two thresholds, then
 * judges records by them. Thresholds are compared through a rank that places "off" below each
 * level, while a record's level is compared with its threshold directly. Both rely on the level
 * enum's values rising with detail.
 */
#include "sonvex-core/terminal/console_log.hpp"

#include <cstdlib>
#include <string>

#include "sonvex-core/config/text.hpp"

namespace sonvex_core::terminal {
namespace {

using sonvex_log::Level;

constexpr std::string_view kOwnPrefix = "sonvex";

// The added 1 keeps a level whose value is 0 apart from "off", which ranks 0.
int rank(LevelFilter filter) { return filter ? 1 + static_cast<int>(*filter) : 0; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The level the text names; false when it names none.
bool parse_level_variable(std::string_view text, LevelFilter& level) {
  auto name = config::trim_white_space(text);
  if (equals_ignoring_case(name, "off")) {
    level = std::nullopt;
    return true;
  }
  // The whole text must match one name, so "warning" or "info debug" names no level and the
  // defaults apply.
  for (auto l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (equals_ignoring_case(name, sonvex_log::level_name(l))) {
      level = l;
      return true;
    }
  }
  return false;
}

}  // namespace

bool less_detailed(LevelFilter a, LevelFilter b) noexcept { return rank(a) < rank(b); }

bool passes(LevelFilter threshold, Level level) noexcept {
  return threshold && static_cast<int>(level) <= static_cast<int>(*threshold);
}

ConsoleLogLevels console_log_levels(LevelFilter default_level,
                                    std::optional<std::string_view> variable) {
  LevelFilter named;
  if (variable && parse_level_variable(*variable, named)) return {named, named};
  LevelFilter warn = Level::Warn;
  // A default of info gives info and warn; error gives error for both, and "off" silences both.
  return {default_level, less_detailed(default_level, warn) ? default_level : warn};
}

ConsoleLogLevels console_log_levels(LevelFilter default_level) {
  const char* value = std::getenv(kLogLevelVariable);
  // An unset variable becomes nullopt, because a string_view must not be built from a null
  // pointer.
  return console_log_levels(default_level,
                            value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool console_log_target_filter(const ConsoleLogLevels& levels, std::string_view target,
                               Level level) noexcept {
  return passes(target.starts_with(kOwnPrefix) ? levels.own : levels.others, level);
}

LevelFilter console_max_level(const ConsoleLogLevels& levels) noexcept {
  return less_detailed(levels.own, levels.others) ? levels.others : levels.own;
}

}  // namespace sonvex_core::terminal
