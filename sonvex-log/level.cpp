/*
 * Level names are spelled only in level_name; parse_level finds a level by comparing the text with
 * each name in turn.
 */
#include "sonvex-log/level.hpp"

namespace sonvex_log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

std::optional<Level> parse_level(std::string_view text) {
  for (auto l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (text == level_name(l)) return l;
  }
  return std::nullopt;
}

}  // namespace sonvex_log
