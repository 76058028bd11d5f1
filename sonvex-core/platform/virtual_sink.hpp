#pragma once
// The virtual microphone of a Linux sound server (PulseAudio, or PipeWire through
// pipewire-pulse): a null sink "Sonvex Virtual Microphone" that Sonvex plays into
// and a source "Sonvex Microphone" remapped from its monitor that applications
// record from. Loaded through libpulse, it lasts until the server restarts; on
// PipeWire the drop-in configuration from the resources makes it permanent.
//
// Thread: any; each call talks to the server afresh.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-core/platform/driver_install_result.hpp"

namespace sonvex_core::platform::virtual_sink {

inline constexpr std::string_view kSinkName = "sonvex_mic";
inline constexpr std::string_view kSinkDescription = "Sonvex Virtual Microphone";
inline constexpr std::string_view kSourceName = "sonvex_mic_source";
inline constexpr std::string_view kSourceDescription = "Sonvex Microphone";
inline constexpr std::string_view kDropInFile = "sonvex-pipewire.conf";
inline constexpr std::string_view kNoSoundServer =
    "no sound server is running (PulseAudio or PipeWire)";

// A sink whose name or description passes the cable name test, or whose
// description holds "Sonvex" (any letter case).
[[nodiscard]] bool is_present(sonvex_audio::engine::DeviceBackend& backend);
[[nodiscard]] bool is_present();

// Which of the two devices exist now, by their names ("sonvex_mic",
// "sonvex_mic_source") or descriptions; an error text when no sound server answers.
struct Presence {
  bool sink = false;
  bool source = false;
};
[[nodiscard]] std::expected<Presence, std::string> presence();

// Where the user's PipeWire reads drop-in files: $XDG_CONFIG_HOME, else
// ~/.config, then pipewire/pipewire.conf.d.
[[nodiscard]] std::optional<std::filesystem::path> pipewire_drop_in_dir();

// Copies source into dir atomically; an identical file already there is left alone.
[[nodiscard]] std::expected<void, std::string> install_drop_in(const std::filesystem::path& source,
                                                               const std::filesystem::path& dir);

// The installation's steps (the caller holds the in-progress guard and reports the
// end): with the device present, "Configuring devices..." twice and "Already
// installed"; otherwise loads the sink, waits for it, adds the source and (on
// PipeWire) the drop-in. No server: install_failed with kNoSoundServer.
[[nodiscard]] DriverInstallResult install(const std::function<void(std::string)>& progress);

}  // namespace sonvex_core::platform::virtual_sink
