#pragma once
// The compact JSON texts of what commands answer and events carry: keys in
// declaration order, absent optionals as null, non-finite floats as null, 32-bit
// floats in their shortest form with ".0" on whole values.
//
// Thread: any.
#include <string>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-core/config/accent_color.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/discovery/network_interfaces.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/platform/adb/adb.hpp"
#include "sonvex-core/platform/blackhole.hpp"
#include "sonvex-core/platform/driver_install_result.hpp"
#include "sonvex-core/server/streaming_status.hpp"
#include "sonvex-core/session/event_sink.hpp"

namespace sonvex::app {

using Json = sonvex_core::config::Json;

// The detected sound-server set-up of this machine.
struct PipeWireStatus {
  bool available = false;
  bool setup = false;
  bool device_exists = false;
  std::string install_command;
  std::string distro;
  std::string server;  // "pipewire", "pulseaudio", or empty when none answers
  bool operator==(const PipeWireStatus&) const = default;
};

struct NetworkInfo {
  std::vector<std::string> ips;
  std::uint16_t port = 0;
};

// A whole JSON value in the compact layout; f32 floats unless told otherwise.
[[nodiscard]] std::string compact(
    const Json& value, sonvex_core::config::FloatForm floats = sonvex_core::config::FloatForm::F32);

[[nodiscard]] Json to_json(const sonvex_core::session::DropTotals& drops);
[[nodiscard]] Json to_json(const sonvex_core::server::StreamingStatus& status);
[[nodiscard]] Json to_json(const sonvex_core::server::WebStatus& status);
[[nodiscard]] Json to_json(const sonvex_core::platform::blackhole::BlackHoleStatus& status);
[[nodiscard]] Json to_json(const sonvex_core::platform::blackhole::SwitchResult& result);
[[nodiscard]] Json to_json(const sonvex_core::mode_lock::ModeStatus& status);
[[nodiscard]] Json to_json(const PipeWireStatus& status);
[[nodiscard]] Json to_json(const sonvex_core::platform::adb::AdbDevice& device);
[[nodiscard]] Json to_json(const sonvex_core::platform::adb::UsbModeResult& result);
[[nodiscard]] Json to_json(const sonvex_core::discovery::NetworkInterface& entry);
[[nodiscard]] Json to_json(const NetworkInfo& info);
[[nodiscard]] Json to_json(const sonvex_core::config::AccentColor& color);
[[nodiscard]] Json to_json(const sonvex_core::session::AecStatus& status);
// f64 members: write with FloatForm::F64.
[[nodiscard]] Json to_json(const sonvex_core::session::AudioMetrics& metrics);
[[nodiscard]] Json to_json(const sonvex_core::session::DeviceInfo& device);
[[nodiscard]] Json to_json(const sonvex_core::session::PluginDownloadProgress& progress);

// The texts, for the records whose float width is fixed.
[[nodiscard]] std::string audio_metrics_text(const sonvex_core::session::AudioMetrics& metrics);
[[nodiscard]] std::string dsp_settings_text(const sonvex_audio::dsp::AudioDspSettings& settings);
// {"raw":[…],"processed":[…]} with f32 bars.
[[nodiscard]] std::string spectrum_text(const std::vector<float>& raw,
                                        const std::vector<float>& processed);

}  // namespace sonvex::app
