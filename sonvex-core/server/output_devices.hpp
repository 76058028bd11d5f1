#pragma once
// The output devices a front end may offer for the virtual microphone.
#include <memory>
#include <string>
#include <vector>

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_core::server {

// The names of the output devices as shown (Steam's speakers endpoint left out, its
// microphone under one name), sorted by their bytes, without duplicates; devices
// whose name cannot be read are left out. When the sound system cannot list them, an
// empty list (with a warning). Blocks while the sound system answers: front ends call
// it on a blocking worker.
[[nodiscard]] std::vector<std::string> list_output_devices(
    sonvex_audio::engine::DeviceBackend& backend);
[[nodiscard]] std::vector<std::string> list_output_devices();

}  // namespace sonvex_core::server
