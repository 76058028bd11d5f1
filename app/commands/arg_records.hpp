#pragma once
// Readers of the records that arrive as command arguments. Each accepts the
// record's JSON object (unknown keys ignored) or, where it is a struct, the array
// of its values in declaration order, and answers the reader's detail text on a
// refusal: "missing field `{}`", "invalid type: {}, expected {}", "invalid length
// {}, expected struct {} with {} elements", "unknown variant `{}`, expected one of
// …", "duplicate field `{}`".
//
// Thread: any.
#include <expected>
#include <string>
#include <vector>

#include "app/commands/args.hpp"

namespace sonvex::app {

// The members of kDspFields (sonvex-audio/dsp/settings_fields.hpp), read as
// settings_from_json reads them; as an array, the values in the list's order, the
// required ones present. Nothing is sanitised here.
[[nodiscard]] std::expected<sonvex_audio::dsp::AudioDspSettings, std::string> read_dsp_settings(
    const Json& value);
// Every member optional, defaulted member by member.
[[nodiscard]] std::expected<sonvex_core::config::ServerPrefs, std::string> read_server_prefs(
    const Json& value);
[[nodiscard]] std::expected<TrayMenuStrings, std::string> read_tray_strings(const Json& value);
[[nodiscard]] std::expected<TrayState, std::string> read_tray_state(const Json& value);
[[nodiscard]] std::expected<std::vector<BlurRect>, std::string> read_blur_rects(const Json& value);
// The menu tree: an array of nodes; the first fault anywhere refuses the whole tree.
[[nodiscard]] std::expected<std::vector<MenuNode>, std::string> read_menu(const Json& value);

}  // namespace sonvex::app
