#pragma once
// The sound-server status the settings window shows: whether a PulseAudio-protocol
// server answers (PipeWire through pipewire-pulse, or PulseAudio), whether the
// Sonvex PipeWire configuration is installed for the user, whether a "Sonvex" sink
// exists, which of the two servers it is, and which distribution family the machine
// runs.
//
// Thread: any; asks the sound server afresh (it answers at once when none runs).
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/records.hpp"

namespace sonvex::commands {

// "arch", "debian", "fedora" or "opensuse" from an os-release text: the words of
// ID, then of ID_LIKE, the first that names a family; else "".
[[nodiscard]] std::string distro_from_os_release(std::string_view text);

// Which server answers the PulseAudio protocol, from its server name: "pipewire"
// (pipewire-pulse) or "pulseaudio".
[[nodiscard]] std::string sound_server_from_name(std::string_view server_name);

[[nodiscard]] app::PipeWireStatus pipewire_status(
    const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace sonvex::commands
