#pragma once
// devices, adb-devices and mics: the devices around the server. The listings
// report their own failures as text and never fail the command; only an
// unsuccessful `mics --install` does.
#include <functional>
#include <string>
#include <vector>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// The output device names, sorted and without duplicates; empty when the
// sound system cannot list them.
using OutputDeviceList = std::function<std::vector<std::string>()>;

void devices(const OutputDeviceList& list, const Console& console = {});
void adb_devices(const Console& console = {});
void mics_status(const Console& console = {});
// Installs the Steam Streaming Microphone, printing its progress as
// "[install]" lines and then the result as JSON. Returns whether it succeeded.
[[nodiscard]] bool mics_install(const Console& console = {});

}  // namespace sonvex_cli::commands
