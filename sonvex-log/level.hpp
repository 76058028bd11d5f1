#pragma once
// The levels of log records, with their product names; apart from log.hpp so that
// code choosing a level does not parse the logging library.
#include <optional>
#include <string_view>

namespace sonvex_log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Lower-case product name of a level: "error", "warn", "info", "debug", "trace".
[[nodiscard]] std::string_view level_name(Level level);
// The inverse of level_name, exact lower-case match only.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

}  // namespace sonvex_log
