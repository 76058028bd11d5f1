/*
 * Creates the virtual microphone on the running sound server and reports whether it is there.
 * install() asks the server for its name, loads a null sink unless is_present() finds one, waits
 * until the sink is listed, then has configure_devices() add the source and, on PipeWire, the
 * drop-in file. The sink comes first because the source records from its monitor. No state is kept
 * between calls: devices are listed afresh, so install() can be repeated and adds only what is
 * lacking.
 */
#include "sonvex-core/platform/virtual_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-audio/resources/resource_dir.hpp"
#include "sonvex-core/platform/files.hpp"
#include "sonvex-core/platform/vbcable.hpp"

namespace sonvex_core::platform::virtual_sink {
namespace fs = std::filesystem;
namespace admin = sonvex_audio::engine::pulse_admin;
using sonvex_audio::engine::DeviceErrorCode;

namespace {

using Progress = std::function<void(std::string)>;

bool holds_sonvex(std::string_view text) {
  std::string low(text);
  // std::tolower is undefined for negative values, which the bytes of a UTF-8 description can be
  // where char is signed, hence the unsigned char.
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return low.find("sonvex") != std::string::npos;
}

DriverInstallResult failed(std::string_view type, std::string message) {
  return {false, std::string(type), std::move(message)};
}

// The source applications record from, and on PipeWire the drop-in that recreates
// both devices after a restart. Nothing already there is loaded again.
std::expected<void, DriverInstallResult> configure_devices(bool pipewire,
                                                           const Progress& progress) {
  progress("Configuring devices...");
  auto sources = admin::sources();
  // A failed listing must not pass for "no source", or a second one could be loaded beside the
  // first.
  if (!sources) return std::unexpected(failed(kInstallConfigFailed, sources.error().message));
  const bool have_source = std::any_of(sources->begin(), sources->end(), [](const auto& s) {
    return s.id == kSourceName || s.name == kSourceDescription;
  });
  if (!have_source) {
    // PulseAudio names a sink's monitor after the sink, so the source is fed from
    // "sonvex_mic.monitor".
    auto loaded =
        admin::load_remap_source({std::string(kSourceName), std::string(kSourceDescription),
                                  fmt::format("{}.monitor", kSinkName)});
    if (!loaded) {
      return std::unexpected(failed(kInstallConfigFailed,
                                    fmt::format("load module-remap-source: {}", loaded.error())));
    }
  }
  if (!pipewire) return {};
  const auto resources = sonvex_audio::resources::resource_dir(std::nullopt);
  const auto dir = pipewire_drop_in_dir();
  if (!resources || !dir) {
    return std::unexpected(
        failed(kInstallConfigFailed, fmt::format("{} not found among the resources", kDropInFile)));
  }
  // A failure here undoes nothing: the devices stay loaded although the result is
  // kInstallConfigFailed.
  if (auto copied = install_drop_in(*resources / "alsa" / kDropInFile, *dir); !copied) {
    return std::unexpected(failed(kInstallConfigFailed, copied.error()));
  }
  return {};
}

}  // namespace

bool is_present(sonvex_audio::engine::DeviceBackend& backend) {
  auto sinks = backend.output_devices();
  // A server that cannot be listed counts as "not present"; presence() reports that case as an
  // error instead.
  if (!sinks) return false;
  return std::any_of(sinks->begin(), sinks->end(), [](const auto& sink) {
    return vbcable::is_cable_device_name(sink.id) ||
           (sink.name && (vbcable::is_cable_device_name(*sink.name) || holds_sonvex(*sink.name)));
  });
}

bool is_present() { return is_present(*sonvex_audio::engine::default_backend()); }

std::expected<Presence, std::string> presence() {
  auto sinks = sonvex_audio::engine::default_backend()->output_devices();
  if (!sinks) return std::unexpected(std::string(kNoSoundServer));
  auto sources = admin::sources();
  if (!sources) return std::unexpected(std::string(kNoSoundServer));
  const auto named = [](const auto& devices, std::string_view id, std::string_view description) {
    // A device without a description has an empty d.name, which compares unequal and matches by id
    // alone.
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& d) { return d.id == id || d.name == description; });
  };
  return Presence{named(*sinks, kSinkName, kSinkDescription),
                  named(*sources, kSourceName, kSourceDescription)};
}

std::optional<fs::path> pipewire_drop_in_dir() {
  fs::path base;
  // Only an absolute path counts: with XDG_CONFIG_HOME=cfg, or set but empty, the lookup goes on
  // to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "pipewire" / "pipewire.conf.d";
}

std::expected<void, std::string> install_drop_in(const fs::path& source, const fs::path& dir) {
  const auto text = read_file(source);
  if (!text) return std::unexpected(fmt::format("cannot read {}", source.string()));
  const fs::path target = dir / kDropInFile;
  // text holds a value here, so a target that is missing or cannot be read compares unequal and
  // gets written.
  if (read_file(target) == text) return {};
  return write_file_atomically(target, *text);
}

DriverInstallResult install(const Progress& progress) {
  auto server = admin::server_name();
  if (!server) {
    if (server.error().code == DeviceErrorCode::ServerUnavailable) {
      return failed(kInstallFailed, std::string(kNoSoundServer));
    }
    return failed(kInstallFailed, server.error().message);
  }
  // pipewire-pulse presents itself as a PulseAudio server with PipeWire mentioned inside the name,
  // so a substring is looked for.
  const bool pipewire = server->find("PipeWire") != std::string::npos;
  if (is_present()) {
    progress("Configuring devices...");
    // The sink alone does not prove a complete setup: an earlier run may have failed after loading
    // it, and this call then adds the missing source or drop-in.
    if (auto configured = configure_devices(pipewire, progress); !configured) {
      return configured.error();
    }
    return {true, std::nullopt, "Already installed"};
  }

  auto loaded =
      admin::load_null_sink({std::string(kSinkName), std::string(kSinkDescription), 48000, 2});
  if (!loaded) {
    return failed(kInstallFailed, fmt::format("load module-null-sink: {}", loaded.error()));
  }
  progress("Waiting for device initialization...");
  bool present = is_present();
  // Fifteen sleeps of 2 seconds make up the 30 seconds of the timeout message. The check before
  // the loop spares a sink that is listed at once any wait; one that appears during the third
  // sleep is found after about 6 seconds.
  for (int slept = 0; !present && slept < 15; ++slept) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    present = is_present();
  }
  if (!present) return failed(kInstallTimeout, "Device not detected after 30 seconds");
  if (auto configured = configure_devices(pipewire, progress); !configured) {
    return configured.error();
  }
  return {true, std::nullopt,
          pipewire ? std::string("Installation and configuration complete")
                   : std::string("Installation and configuration complete; the device lasts "
                                 "until the sound server restarts")};
}

}  // namespace sonvex_core::platform::virtual_sink
