#pragma once
// Checks of what plugins hand to the host. JSON values are checked before anything
// walks them recursively (nlohmann's dump and copies recurse once per level, so a
// deep enough value would overflow the stack).
//
//   if (auto ok = check_json_value(value, "config value"); !ok) return ok;
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_plugin {

// The nesting depth: 0 for a scalar, 1 for an empty array or object, and so on.
// Iterative; stops counting once past `stop_after`.
[[nodiscard]] std::size_t json_depth(const nlohmann::json& value, std::size_t stop_after);

// Validation "{what} nests deeper than 64 levels" or "{what} is larger than 262144
// bytes" (the compact text); else the compact text.
[[nodiscard]] std::expected<std::string, PluginError> checked_json_text(const nlohmann::json& value,
                                                                        std::string_view what);

// Validation "{what} is longer than {limit} bytes".
[[nodiscard]] std::expected<void, PluginError> check_length(std::string_view text,
                                                            std::size_t limit,
                                                            std::string_view what);

// The text as it is when it fits `limit` bytes; else its longest prefix that ends on
// a whole UTF-8 character, followed by "…".
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace sonvex_plugin
