/*
 * Pins the exact JSON text of the records in one table: each row pairs a produced string with the
 * wanted one. Comparing whole texts makes key order, spacing, null against a missing key and the
 * form of floats all count, so renaming or moving a key in a to_json overload fails here.
 * Default-built records show what a page receives before anything has happened.
 */
#include "app/commands/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvex::app {
namespace {

using sonvex_core::config::FloatForm;
namespace session = sonvex_core::session;

TEST(Records, WriteCompactlyInDeclarationOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Usb = sonvex_core::platform::adb::UsbModeResult;
  // Both texts are built when the table is, so every conversion has run before the first
  // comparison.
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // The initialisers are positional and follow the member order of each record; in the metrics row
  // -5 is the latency and the NaN is the loss rate. Members left out keep their defaults, which is
  // why the device row expects "unknown" and the metrics row zero drops. The blackhole row calls
  // status() instead of building a record, so it passes only where that reports nothing installed.
  // In the spectrum row a NaN bar turns into null and 1.0f stays 1.0, not 1.
  const Row rows[] = {
      {"aec without a reason", compact(to_json(session::AecStatus{true, false, std::nullopt})),
       R"({"available":true,"enabled":false,"reason":null})"},
      {"aec with a reason",
       compact(to_json(session::AecStatus{
           false, false, sonvex_audio::dsp::AecStatusReason::PipewireUnavailable})),
       R"({"available":false,"enabled":false,"reason":"pipewire_unavailable"})"},
      {"metrics with NaN loss and negative latency",
       audio_metrics_text(session::AudioMetrics{32000, 48000, -5, 12, nan, 1.5, 100}),
       R"({"bitrate":32000,"sampleRate":48000,"latencyMs":-5,"networkLatencyMs":12,)"
       R"("packetLossRate":null,"jitterMs":1.5,"bufferDurationMs":100,)"
       R"("dropped":{"total":0,"channel_full":0,"not_this_stream":0,"late":0,"too_far_ahead":0,"buffer_full":0,"over_memory":0,"not_rebuilt":0,"undecodable":0,"underrun_at_ceiling":0,"output_full":0}})"},
      {"mode status without a holder", compact(to_json(sonvex_core::mode_lock::ModeStatus{})),
       R"({"mode":"none","pid":null,"running":false})"},
      {"install success",
       compact(sonvex_core::platform::to_json(
           sonvex_core::platform::DriverInstallResult{true, std::nullopt, "Already installed"})),
       R"({"success":true,"error_type":null,"message":"Already installed"})"},
      {"several devices",
       compact(to_json(Usb{Usb::Type::MultipleDevices, {{"A1", "device", "Pixel"}}})),
       R"({"type":"MultipleDevices","devices":[{"serial":"A1","state":"device","description":"Pixel"}]})"},
      {"no device", compact(to_json(Usb{Usb::Type::NoDevices, {}})), R"({"type":"NoDevices"})"},
      {"streaming status", compact(to_json(sonvex_core::server::StreamingStatus{})),
       R"({"isServerRunning":false,"isConnected":false,"isMuted":false,"platform":"unknown","outputDevice":null,"outputIsVirtual":false,)"
       R"("dropped":{"total":0,"channel_full":0,"not_this_stream":0,"late":0,"too_far_ahead":0,"buffer_full":0,"over_memory":0,"not_rebuilt":0,"undecodable":0,"underrun_at_ceiling":0,"output_full":0}})"},
      {"web status", compact(to_json(sonvex_core::server::WebStatus{})),
       R"({"running":false,"client_count":0})"},
      {"device of an unnamed platform",
       compact(to_json(session::DeviceInfo{"Phone", "127.0.0.1", 5})),
       R"({"name":"Phone","ip":"127.0.0.1","latency":5,"platform":"unknown"})"},
      {"blackhole", compact(to_json(sonvex_core::platform::blackhole::status())),
       R"({"installed":false,"switch_audio_source":false,"device_name":null})"},
      {"spectrum with a bad bar", spectrum_text({0.5f, std::nanf("")}, {1.0f}),
       R"({"raw":[0.5,null],"processed":[1.0]})"},
      {"network info", compact(to_json(NetworkInfo{{"127.0.0.1"}, 9123})),
       R"({"ips":["127.0.0.1"],"port":9123})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

}  // namespace
}  // namespace sonvex::app
