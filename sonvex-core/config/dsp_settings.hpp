#pragma once
// settings.json: the processing settings on disk. Both directions pass the
// record through sanitize, so neither the live copy nor the file ever holds an
// engine name the chain does not know.
//
// Thread: any; no lock is taken here (the live copy's lock belongs to its owner).
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_core::config {

inline constexpr std::string_view kDspSettingsFile = "settings.json";

// The stored settings, sanitised; the defaults when the file is missing or
// unreadable (silently) or malformed (with the "[Config] ignoring malformed"
// warning naming the faulty member). Never fails.
[[nodiscard]] sonvex_audio::dsp::AudioDspSettings load_dsp_settings();

// Saves a sanitised copy atomically, replacing every member; the caller's record is
// left as it is. Errors are the store's texts ("create config dir failed: {}", …).
[[nodiscard]] std::expected<void, std::string> save_dsp_settings(
    const sonvex_audio::dsp::AudioDspSettings& settings);

using DspSettingsChange =
    std::function<std::expected<void, std::string>(sonvex_audio::dsp::AudioDspSettings&)>;
// Under the store's lock: the file's current record (a wrong-typed member at its
// default; without a readable file, without_file or else the defaults), changed by
// change, sanitised, saved. Returns what was stored.
[[nodiscard]] std::expected<sonvex_audio::dsp::AudioDspSettings, std::string>
update_dsp_settings_file(const DspSettingsChange& change,
                         const sonvex_audio::dsp::AudioDspSettings& without_file =
                             sonvex_audio::dsp::AudioDspSettings::defaults());

// Sets in current the members in which wanted differs from base: a caller's edits
// of the copy it held as base, put on top of another record.
void apply_changed_members(sonvex_audio::dsp::AudioDspSettings& current,
                           const sonvex_audio::dsp::AudioDspSettings& base,
                           const sonvex_audio::dsp::AudioDspSettings& wanted);

}  // namespace sonvex_core::config
