#pragma once
// `plugin list`, `plugin enable` and `plugin disable`: the installed plugins and
// their saved flags. Neither loads, starts or stops a plugin; with a server
// running, a note on err says that it keeps its plugins until its next start.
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

// Whether the state file saves the plugin `id` as enabled.
[[nodiscard]] bool plugin_saved_enabled(const std::string& id);

// The note of a running server for the commands that change plugins.
inline constexpr std::string_view kKeepsPlugins = "the plugins it loaded at its start";

// The text padded with blanks on the right to `width` characters (not bytes).
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);

}  // namespace sonvex_cli::commands
