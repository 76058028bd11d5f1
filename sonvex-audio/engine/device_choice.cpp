/*
 * Picks the output device by matching lower-cased fragments of device names, either for a
 * requested name or by a fixed preference among virtual microphones. Both paths end at the system
 * default when nothing matches or the list cannot be read, and mark that result with false so it
 * can be told from a real match. The remaining functions apply the same name rules to other
 * questions: whether a match is present now, which device is not a virtual microphone, and where a
 * known device is in a fresh list. No state is kept besides the logger; each call that takes a
 * backend asks it again.
 */
#include "sonvex-audio/engine/device_choice.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "sonvex-log/log.hpp"

namespace sonvex_audio::engine {

namespace {
auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::engine");
  return log;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

constexpr std::string_view kSteamMic = "steam streaming microphone";

std::optional<Device> default_or_none(DeviceBackend& backend) {
  auto device = backend.default_output_device();
  if (!device) return std::nullopt;
  return std::move(*device);
}

std::optional<DeviceChoice> as_fallback(std::optional<Device> device) {
  if (!device) return std::nullopt;
  return DeviceChoice{std::move(*device), false};
}

// No list to choose from: the default device if the server still names one, else
// nothing, and the caller tries again later.
std::optional<DeviceChoice> without_a_list(DeviceBackend& backend, const DeviceError& error) {
  auto fallback = default_or_none(backend);
  // The warning reads fallback, so it has to come before the move below.
  logger()->warn(
      "{} ({}). {}", kSoundServerSilent, error,
      fallback ? heard_on_default(fallback) : std::string("The output opens once it answers."));
  return as_fallback(std::move(fallback));
}

std::optional<DeviceChoice> choose_named(DeviceBackend& backend, const std::string& requested) {
  const std::string wanted = lower(requested);
  // A request for the speakers is redirected to the microphone and never matched literally. Asking
  // for "Steam Streaming Speakers" with only that device listed therefore ends at the default
  // device, not at the speakers.
  const bool speakers_request = contains(wanted, "steam streaming speakers");
  if (speakers_request) {
    logger()->warn(
        "[Audio] '{}' is Valve's playback/loopback endpoint, not the virtual microphone. "
        "Falling back to 'Steam Streaming Microphone'.",
        requested);
  }
  const bool steam_request = speakers_request || contains(wanted, kSteamMic);
  auto listed = backend.output_devices();
  if (!listed) return without_a_list(backend, listed.error());
  const auto& devices = *listed;
  for (const auto& device : devices) {
    if (!device.name) continue;
    if (steam_request && contains(lower(*device.name), kSteamMic))
      return DeviceChoice{device, true};
    // Unlike the Steam test above, this comparison is exact and case-sensitive.
    if (!speakers_request && *device.name == requested) return DeviceChoice{device, true};
  }
  // Sink names are unique where descriptions may not be; accept one as well.
  if (!speakers_request) {
    // A separate pass, so that a name match anywhere in the list wins over an id match earlier in
    // it.
    for (const auto& device : devices) {
      if (device.id == requested) return DeviceChoice{device, true};
    }
  }
  auto fallback = default_or_none(backend);
  logger()->warn("Could not find exact device: {}, falling back to default. {}", requested,
                 heard_on_default(fallback));
  return as_fallback(std::move(fallback));
}

enum class Kind { Other, SteamMic, Cable, Sonvex };

// What the automatic rules see in a device's name.
Kind automatic_kind(const Device& device) {
  if (!device.name) return Kind::Other;
  const std::string name = lower(*device.name);
  // The order of the tests sets the kind when a name fits several: Steam first, then cable, then
  // Sonvex.
  if (contains(name, kSteamMic)) return Kind::SteamMic;
  // The "output" exclusion applies to the bare word "cable" only: "Virtual Cable 1" is a Cable,
  // "Cable Output" is Other.
  if (contains(name, "cable input") || contains(name, "vb-audio") ||
      (contains(name, "cable") && !contains(name, "output"))) {
    return Kind::Cable;
  }
  return contains(name, "sonvex") ? Kind::Sonvex : Kind::Other;
}

// Ranks Steam microphone, cable, Sonvex, then default. The first Steam microphone ends the search
// at once, while the others are only remembered, since a better kind may follow. A later cable
// replaces an earlier one, but the first Sonvex device is kept: for Sonvex A, Cable 1, Cable 2 the
// result is Cable 2.
std::optional<DeviceChoice> choose_automatic(DeviceBackend& backend) {
  std::optional<Device> cable;
  std::optional<Device> sonvex;
  auto listed = backend.output_devices();
  if (!listed) return without_a_list(backend, listed.error());
  for (const auto& device : *listed) {
    switch (automatic_kind(device)) {
      case Kind::SteamMic:
        return DeviceChoice{device, true};
      case Kind::Cable:
        cable = device;
        break;
      case Kind::Sonvex:
        if (!sonvex) sonvex = device;
        break;
      case Kind::Other:
        break;
    }
  }
#ifdef _WIN32
  // Logged before the remembered devices are looked at, so it also appears when a cable is then
  // chosen.
  logger()->warn(
      "[Audio] Steam Streaming Microphone not detected; install the Steam audio driver from the "
      "onboarding flow. Falling back to VB-Cable or the default output device.");
#endif
  if (cable) return DeviceChoice{std::move(*cable), true};
  if (sonvex) return DeviceChoice{std::move(*sonvex), true};
  auto fallback = default_or_none(backend);
#ifndef _WIN32
  // Windows' drivers mean nothing here: point at the sound server's own device.
  logger()->warn("{} {}", kNoVirtualMicrophone, heard_on_default(fallback));
#endif
  return as_fallback(std::move(fallback));
}
}  // namespace

std::string heard_on_default(const std::optional<Device>& fallback) {
  if (!fallback) return "There is no default output device either.";
  // A device without a readable name is shown by its id.
  return fmt::format(
      "The phone is now heard on '{}', the default output device (your speakers), "
      "not in a microphone.",
      fallback->name.value_or(fallback->id));
}

std::optional<DeviceChoice> choose_output_device(DeviceBackend& backend,
                                                 const std::optional<std::string>& requested) {
  return requested ? choose_named(backend, *requested) : choose_automatic(backend);
}

// Answers whether a real match is listed now, without choosing or logging. The default device does
// not count as one, and a list that cannot be read gives false.
bool finds_requested_device(DeviceBackend& backend, const std::optional<std::string>& requested) {
  const auto listed = backend.output_devices();
  if (!listed) return false;
  const auto& devices = *listed;
  if (!requested) {
    return std::ranges::any_of(
        devices, [](const Device& device) { return automatic_kind(device) != Kind::Other; });
  }
  const std::string wanted = lower(*requested);
  const bool steam_request =
      contains(wanted, "steam streaming speakers") || contains(wanted, kSteamMic);
  return std::ranges::any_of(devices, [&](const Device& device) {
    // A request for the Steam speakers counts as found when the microphone is there, in line with
    // the redirect in choose_named().
    if (steam_request) return automatic_kind(device) == Kind::SteamMic;
    // An absent name compares unequal to any string, so unnamed devices can match by id only.
    return device.name == *requested || device.id == *requested;
  });
}

bool names_virtual_microphone(const Device& device) {
  for (const std::string_view text :
       {std::string_view(device.id), std::string_view(device.name.value_or(""))}) {
    const std::string name = lower(text);
    // These fragments repeat the ones in automatic_kind(); a new kind of virtual microphone has to
    // be added in both places.
    if (contains(name, kSteamMic) || contains(name, "sonvex") || contains(name, "cable input") ||
        contains(name, "vb-audio") || (contains(name, "cable") && !contains(name, "output"))) {
      return true;
    }
  }
  return false;
}

// Prefers the default device but passes over it when it is a virtual microphone or no longer
// listed. With a default of "sonvex_mic" and the list "sonvex_mic", "speakers", the result is
// "speakers". None is returned when the list is empty or holds only virtual microphones.
std::optional<Device> choose_reference_device(const std::vector<Device>& devices,
                                              const std::optional<std::string>& default_id) {
  if (default_id) {
    for (const auto& device : devices) {
      if (device.id == *default_id && !names_virtual_microphone(device)) return device;
    }
  }
  for (const auto& device : devices) {
    if (!names_virtual_microphone(device)) return device;
  }
  return std::nullopt;
}

std::optional<Device> find_same_device(DeviceBackend& backend, const Device& wanted) {
  auto listed = backend.output_devices();
  if (!listed) return std::nullopt;
  const auto& devices = *listed;
  for (const auto& device : devices) {
    // The id is tried across the whole list first; the name is a second resort for a device that
    // came back under another id.
    if (device.id == wanted.id) return device;
  }
  // Without this guard two absent names would compare equal, and an unnamed device would match the
  // first unnamed one listed.
  if (wanted.name) {
    for (const auto& device : devices) {
      if (device.name == wanted.name) return device;
    }
  }
  return std::nullopt;
}

}  // namespace sonvex_audio::engine
