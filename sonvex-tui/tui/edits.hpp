#pragma once
// Editing settings from the screen. Audio and Chain edits change the working
// copy `dsp` and hand all of it to the running server, which uses and saves
// it; Connection edits change `prefs` and write server.json for the next
// start. A refusal or a failed write becomes an "[err] " log line and the
// working copy keeps the edit.
//
// Thread: the screen loop's thread only.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-tui/tui/app.hpp"

namespace sonvex_tui::tui {

// A value step of "+"/"=" (Up) or "-"/"_" (Down).
enum class Step { Up, Down };

// One row of the Audio tab: a member of the processing settings (its key in
// sonvex-audio/dsp/settings_fields.hpp) and the key of its text. A switch turns with
// Enter or a click; a number moves by its field's step within its range on "+"/"-".
struct AudioControl {
  std::string_view field;
  std::string_view text;
};
// Top to bottom.
inline constexpr std::array<AudioControl, 7> kAudioRows{{
    {"gain", "gain"},
    {"aecEnabled", "aec"},
    {"nsEnabled", "noise_reduction"},
    {"dereverbEnabled", "dereverb"},
    {"agcEnabled", "agc"},
    {"vadEnabled", "vad"},
    {"outputBufferMs", "output_buffer"},
}};
// Matched by key: under the undefined-behaviour sanitizer a pointer compared with null is
// no constant expression for GCC, and the check would not compile there.
static_assert(std::ranges::all_of(kAudioRows,
                                  [](const AudioControl& row) {
                                    return std::ranges::any_of(
                                        sonvex_audio::dsp::kDspFields,
                                        [&](const auto& field) { return field.key == row.field; });
                                  }),
              "every Audio row names a settings member");

// A number moved by one step of its range, then kept within it (NaN stays NaN).
[[nodiscard]] double step_number(double value, const sonvex_audio::dsp::FieldRange& range,
                                 Step step);
// The steps of the gain and the output buffer, by their fields' ranges.
[[nodiscard]] float step_gain_db(float gain_db, Step step);                      // ±1, -50..50
[[nodiscard]] std::uint32_t step_output_buffer_ms(std::uint32_t ms, Step step);  // ±100, 100..1200
// +10 up to 65535; -10 down to 0, then at least 1024.
[[nodiscard]] std::uint16_t step_port(std::uint16_t port, Step step);
// wifi -> usb -> web -> wifi; any other text gives wifi.
[[nodiscard]] std::string next_mode(std::string_view mode);

// Enter (or a click) on an Audio row, then apply.
void toggle_audio_item(TuiApp& app, std::size_t row);
// "+" or "-" on the selected Audio row, then apply.
void step_audio_item(TuiApp& app, Step step);
// Up moves the selected chain entry towards the front, Down towards the end;
// applies only when an entry moved.
void move_chain_entry(TuiApp& app, Step direction);
// Enter (or a click) on a Connection row: the mode and the bind switch save;
// a failed save puts the shown value back.
void edit_connection_field(TuiApp& app, std::size_t row);
// "+" or "-" on the selected Connection row: the two ports save.
void step_connection_port(TuiApp& app, Step step);

// Hands the whole working copy to the server, then shows the settings the
// server uses (the previous ones when it refused). False on a refusal, which
// is logged and kept in dsp_error.
bool apply_dsp_settings(TuiApp& app);
// Writes the members in which the working preferences differ from before to
// server.json, on top of what the file holds now, and shows the stored result.
// False when that failed, which is logged and kept in prefs_error; the callers
// then put the shown values back.
bool save_server_prefs_from_tui(TuiApp& app, const sonvex_core::config::ServerPrefs& before);

// Whether a Connection row's saved value differs from the one the running
// server uses, so that it only applies when the server next starts.
[[nodiscard]] bool applies_at_next_start(const TuiApp& app, std::size_t row);
// server.json's preferences with the mode and port the server was started on
// (the port is the web port in web mode).
[[nodiscard]] sonvex_core::config::ServerPrefs prefs_in_force(
    sonvex_core::config::ServerPrefs saved, std::string_view mode, std::uint16_t port);

}  // namespace sonvex_tui::tui
