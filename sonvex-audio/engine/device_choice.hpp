#pragma once
// Which output device stands for the virtual microphone.
//
// With a name: a Steam Streaming Speakers request is redirected to the Steam
// Streaming Microphone; otherwise the device whose name equals the request (then the
// device whose id does), else the default device. Without a name: the Steam
// Streaming Microphone, else the last VB-CABLE-like device, else the first device
// whose name contains "Sonvex", else the default device, so the voice reaches a
// virtual microphone whenever one exists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine {

// Warned on Linux when the automatic choice finds no virtual microphone at all,
// followed by where the phone is heard instead (heard_on_default).
inline constexpr std::string_view kNoVirtualMicrophone =
    "[Audio] No virtual microphone found; create the 'Sonvex Virtual Microphone' device with "
    "`sonvex-cli mics --install`.";

// Warned when the sound server does not list its devices (it has not started yet, or it
// hangs): what is missing is the server, not a virtual microphone.
inline constexpr std::string_view kSoundServerSilent =
    "[Audio] The sound server does not list its devices";

// The second half of a fallback warning: the default device now plays the phone's
// voice, which the user hears on the speakers, not in a microphone.
[[nodiscard]] std::string heard_on_default(const std::optional<Device>& fallback);

struct DeviceChoice {
  Device device;
  // True when the rules found a virtual microphone (or the named device); false when
  // they fell back to the default device.
  bool is_virtual_mic = false;
};

// Applies the rules to the backend's devices, logging the fallbacks. None when not
// even a default device exists.
[[nodiscard]] std::optional<DeviceChoice> choose_output_device(
    DeviceBackend& backend, const std::optional<std::string>& requested);

// Whether the rules would now find what a fallback went without: the named device, or
// (without a name) a virtual microphone. Logs nothing, so it can look now and then.
[[nodiscard]] bool finds_requested_device(DeviceBackend& backend,
                                          const std::optional<std::string>& requested);

// Whether the rules above take the device for a virtual microphone (Steam Streaming
// Microphone, a VB-CABLE-like device, a Sonvex device): a device nobody listens to.
[[nodiscard]] bool names_virtual_microphone(const Device& device);

// The device whose monitor is the echo canceller's reference: the one the user hears,
// the default device unless it is a virtual microphone (what Sonvex plays into), else
// the first device that is none. None when every device is one.
[[nodiscard]] std::optional<Device> choose_reference_device(
    const std::vector<Device>& devices, const std::optional<std::string>& default_id);

inline constexpr std::string_view kNoEchoReference =
    "echo cancellation has no reference: every output device is a virtual microphone";

// Finds the device of an earlier choice again, by id, else by the same name.
[[nodiscard]] std::optional<Device> find_same_device(DeviceBackend& backend, const Device& device);

}  // namespace sonvex_audio::engine
