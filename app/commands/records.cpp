/*
 * Turns the core's status and result records into Json values, and a few of them straight into
 * text. The to_json overloads build values only; how floats are written is decided later, when
 * compact turns a value into text. Callers must therefore pair a record with the right float form,
 * and the *_text functions fix that choice for metrics, DSP settings and spectra. Nested records
 * go through the same overloads, so drop totals look alike in the streaming status and in the
 * audio metrics.
 */
#include "app/commands/records.hpp"

#include "sonvex-audio/dsp/aec_status_reason.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"

namespace sonvex::app {
namespace {

using sonvex_core::config::FloatForm;

// Keeps the key in the record with null as its value, rather than leaving it out.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Widening to double is exact but exposes extra digits: 0.1f becomes 0.10000000149011612. Text
// made from such a list therefore needs the f32 form, which writes 0.1 again. An empty vector
// gives [], not null.
Json float_list(const std::vector<float>& values) {
  Json list = Json::array();
  for (float v : values) list.push_back(static_cast<double>(v));
  return list;
}

}  // namespace

std::string compact(const Json& value, FloatForm floats) {
  return sonvex_core::config::write_json_text(value, floats,
                                              sonvex_core::config::JsonLayout::Compact);
}

// {"total": n, "late": n, ...}: every reason, so a page can show a zero.
Json to_json(const sonvex_core::session::DropTotals& d) {
  // The total goes in first, then the reasons by enumerator value, so the enumerators must run
  // from 0 to kDropReasonCount - 1 without gaps. With one ChannelFull and two Late drops the text
  // starts {"total":3,"channel_full":1 and later holds "late":2.
  Json out{{"total", d.total()}};
  for (std::size_t i = 0; i < sonvex_core::session::kDropReasonCount; ++i) {
    out[std::string(sonvex_core::session::drop_reason_name(
        static_cast<sonvex_core::session::DropReason>(i)))] = d.counts[i];
  }
  return out;
}

// Without an output device outputDevice is null and outputIsVirtual is false; the && tests the
// optional before reading through it.
Json to_json(const sonvex_core::server::StreamingStatus& s) {
  return Json{{"isServerRunning", s.is_server_running},
              {"isConnected", s.is_connected},
              {"isMuted", s.is_muted},
              {"platform", sonvex_core::session::client_platform_name(s.platform)},
              {"outputDevice", s.output_device ? Json(s.output_device->name) : Json(nullptr)},
              {"outputIsVirtual", s.output_device && s.output_device->is_virtual_mic},
              {"dropped", to_json(s.drops)}};
}

Json to_json(const sonvex_core::server::WebStatus& s) {
  return Json{{"running", s.running}, {"client_count", s.client_count}};
}

Json to_json(const sonvex_core::platform::blackhole::BlackHoleStatus& s) {
  return Json{{"installed", s.installed},
              {"switch_audio_source", s.switch_audio_source},
              {"device_name", optional_text(s.device_name)}};
}

Json to_json(const sonvex_core::platform::blackhole::SwitchResult& r) {
  return Json{{"success", r.success}, {"message", optional_text(r.message)}};
}

Json to_json(const sonvex_core::mode_lock::ModeStatus& s) {
  // A pid is null when there is no holder, which keeps it apart from a number such as 0.
  return Json{
      {"mode", s.mode}, {"pid", s.pid ? Json(*s.pid) : Json(nullptr)}, {"running", s.running}};
}

Json to_json(const PipeWireStatus& s) {
  return Json{{"available", s.available},
              {"setup", s.setup},
              {"device_exists", s.device_exists},
              {"install_command", s.install_command},
              {"distro", s.distro},
              {"server", s.server}};
}

Json to_json(const sonvex_core::platform::adb::AdbDevice& d) {
  return Json{{"serial", d.serial}, {"state", d.state}, {"description", d.description}};
}

Json to_json(const sonvex_core::platform::adb::UsbModeResult& r) {
  using Type = sonvex_core::platform::adb::UsbModeResult::Type;
  // The type key tells the page which shape it got; only MultipleDevices carries a devices list. A
  // new enumerator needs a case here, and the missing default label lets the compiler warn about
  // it.
  switch (r.type) {
    case Type::Success:
      // A single pair in double braces still makes an object, because nlohmann reads a list of
      // pairs that each start with a string as keys and values.
      return Json{{"type", "Success"}};
    case Type::NoDevices:
      return Json{{"type", "NoDevices"}};
    case Type::MultipleDevices: {
      Json devices = Json::array();
      for (const auto& d : r.devices) devices.push_back(to_json(d));
      return Json{{"type", "MultipleDevices"}, {"devices", std::move(devices)}};
    }
  }
  // Reached only by a value outside the cases above; the function needs a return on that path too.
  return Json{{"type", "Success"}};
}

Json to_json(const sonvex_core::discovery::NetworkInterface& e) {
  return Json{{"ip", e.ip}, {"interface_name", e.interface_name}};
}

Json to_json(const NetworkInfo& info) { return Json{{"ips", info.ips}, {"port", info.port}}; }

Json to_json(const sonvex_core::config::AccentColor& c) {
  return Json{{"hex", c.hex}, {"source", c.source}, {"supported", c.supported}};
}

Json to_json(const sonvex_core::session::AecStatus& s) {
  // The reason travels as its name, not as its number, so the text does not depend on the order of
  // the enumerators.
  Json reason = s.reason ? Json(sonvex_audio::dsp::aec_reason_name(*s.reason)) : Json(nullptr);
  return Json{{"available", s.available}, {"enabled", s.enabled}, {"reason", std::move(reason)}};
}

Json to_json(const sonvex_core::session::AudioMetrics& m) {
  return Json{{"bitrate", m.bitrate},
              {"sampleRate", m.sample_rate},
              {"latencyMs", m.latency_ms},
              {"networkLatencyMs", m.network_latency_ms},
              {"packetLossRate", m.packet_loss_rate},
              {"jitterMs", m.jitter_ms},
              {"bufferDurationMs", m.buffer_duration_ms},
              {"dropped", to_json(m.drops)}};
}

Json to_json(const sonvex_core::session::DeviceInfo& d) {
  return Json{{"name", d.name},
              {"ip", d.ip},
              {"latency", d.latency},
              {"platform", sonvex_core::session::client_platform_name(d.platform)}};
}

Json to_json(const sonvex_core::session::PluginDownloadProgress& p) {
  return Json{{"id", p.id}, {"downloaded", p.downloaded}, {"total", p.total}, {"done", p.done}};
}

std::string audio_metrics_text(const sonvex_core::session::AudioMetrics& metrics) {
  // Loss rate and jitter are doubles, so the f32 form would round them. A NaN loss rate comes out
  // as null.
  return compact(to_json(metrics), FloatForm::F64);
}

std::string dsp_settings_text(const sonvex_audio::dsp::AudioDspSettings& settings) {
  return compact(sonvex_audio::dsp::settings_to_json(settings), FloatForm::F32);
}

std::string spectrum_text(const std::vector<float>& raw, const std::vector<float>& processed) {
  // The two lists are written independently and need not have the same length.
  return compact(Json{{"raw", float_list(raw)}, {"processed", float_list(processed)}},
                 FloatForm::F32);
}

}  // namespace sonvex::app
