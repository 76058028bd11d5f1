#pragma once
// `plugin list`, `plugin enable` and `plugin disable`: the installed plugins and
// their saved flags. Neither loads, starts or stops a plugin.
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// One row per plugin folder holding a plugin.json, in listing order.
[[nodiscard]] std::expected<void, std::string> plugin_list(const Console& console);

// Sets the saved flag through the plugin manager (which writes the state file).
[[nodiscard]] std::expected<void, std::string> plugin_set_enabled(std::string_view id, bool enabled,
                                                                  const Console& console);

// The text padded with blanks on the right to `width` characters (not bytes).
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);

}  // namespace sonvex_cli::commands
