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

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine {

// Warned on Linux when the automatic choice finds no virtual microphone at all.
inline constexpr std::string_view kNoVirtualMicrophone =
    "[Audio] No virtual microphone found; create the 'Sonvex Virtual Microphone' device with "
    "`sonvex-cli mics --install`. Falling back to the default output device.";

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

// Finds the device of an earlier choice again, by id, else by the same name.
[[nodiscard]] std::optional<Device> find_same_device(DeviceBackend& backend, const Device& device);

}  // namespace sonvex_audio::engine
