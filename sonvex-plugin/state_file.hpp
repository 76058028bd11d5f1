#pragma once
// `plugin-state.json`: for each plugin id whether it is enabled and its
// configuration values. Reading never fails (anything that does not read is an
// empty state); writing goes through a saver that the host passes in, so this
// component needs no file store of its own.
//
//   {
//     "a.b": {
//       "enabled": true,
//       "config": {}
//     }
//   }
//
// A record may also hold "starting": true, written before a native plugin's code
// first runs and removed once its init has returned: left behind, it names the
// plugin that crashed or hung the program while starting.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_plugin {

struct PluginPersistedState {
  bool enabled = false;
  nlohmann::json config = nlohmann::json::object();  // keys in byte order
  bool starting = false;
  bool operator==(const PluginPersistedState&) const = default;
};

using PluginState = std::unordered_map<std::string, PluginPersistedState>;

// Writes the document at the path, creating missing parent folders, in the layout
// of the configuration files (two-space indent, members in document order, no final
// line break). The error is the system's (or the JSON writer's) own message.
using StateSaver = std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                                  const nlohmann::ordered_json&)>;

// The state in the text; nullopt when it is not exactly one JSON object of records
// (object or array form, "enabled" a boolean, "config" an object, no member twice).
[[nodiscard]] std::optional<PluginState> parse_state(std::string_view text);

struct StateFileRead {
  PluginState state;
  bool unreadable = false;  // a file is there but did not read
};
[[nodiscard]] StateFileRead read_state_file(const std::filesystem::path& path);

// Records in the map's order, "enabled" then "config" in each, then "starting" when
// it is set.
[[nodiscard]] nlohmann::ordered_json state_document(const PluginState& state);

}  // namespace sonvex_plugin
