#pragma once
// Audio device commands: the output device list, the virtual cable and Steam
// microphone checks and installers, the BlackHole answers and the sound-server
// status. The device probes run on the blocking pool; the installers on the
// command's own task, their progress going out as "virtual-audio-install-progress".
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::audio {

[[nodiscard]] boost::asio::awaitable<Answer> get_audio_devices(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> check_vbcable(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> check_steam_audio(CommandCall call);
[[nodiscard]] Answer install_vbcable(CommandCall& call);
[[nodiscard]] Answer install_steam_audio(CommandCall& call);
[[nodiscard]] Answer check_blackhole(CommandCall& call);
[[nodiscard]] Answer set_blackhole_as_input(CommandCall& call);
[[nodiscard]] Answer restore_input_device(CommandCall& call);
[[nodiscard]] Answer check_pipewire(CommandCall& call);

}  // namespace sonvex::commands::audio
