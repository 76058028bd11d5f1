#pragma once
// settings.json: the processing settings on disk. Both directions pass the
// record through sanitize, so neither the live copy nor the file ever holds an
// engine name the chain does not know.
//
// Thread: any; no lock is taken here (the live copy's lock belongs to its owner).
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_core::config {

inline constexpr std::string_view kDspSettingsFile = "settings.json";

// The stored settings, sanitised; the defaults when the file is missing or
// unreadable (silently) or malformed (with the "[Config] ignoring malformed"
// warning naming the faulty member). Never fails.
[[nodiscard]] sonvex_audio::dsp::AudioDspSettings load_dsp_settings();

// Saves a sanitised copy atomically; the caller's record is left as it is.
// Errors are the store's texts ("create config dir failed: {}", …).
[[nodiscard]] std::expected<void, std::string> save_dsp_settings(
    const sonvex_audio::dsp::AudioDspSettings& settings);

}  // namespace sonvex_core::config
