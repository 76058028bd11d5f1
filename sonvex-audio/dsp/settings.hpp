#pragma once
// The processing settings: which chain stages run, in which order and with which
// parameters; their JSON form, the names the chain and the noise reduction accept,
// and the echo-cancellation capability with its reason codes.
//
// The records are plain values; the live copy and its locking belong to the core.
// Values are not range-checked here: each stage clamps what it uses.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_audio::dsp {

// Why echo cancellation is unavailable or failed. Travels as one byte, with
// kAecReasonNone (255) for "no reason".
enum class AecStatusReason : std::uint8_t {
  InferenceFailed = 0,
  ModelLoadFailed = 1,
  PermissionDenied = 2,
  PipewireUnavailable = 3,
  ReferenceLost = 4,
  UnsupportedOs = 5,
  VirtualSourceMissing = 6,
};
inline constexpr std::uint8_t kAecReasonNone = 255;

// "inference_failed", "model_load_failed", …; "unknown" for none or a value
// outside the enumeration.
[[nodiscard]] std::string_view aec_reason_name(AecStatusReason reason) noexcept;
[[nodiscard]] std::string_view aec_reason_name(std::optional<AecStatusReason> reason) noexcept;
// The inverse of aec_reason_name, exact names only.
[[nodiscard]] std::optional<AecStatusReason> parse_aec_reason(std::string_view name) noexcept;

// Byte form, safe for atomics on the block path.
[[nodiscard]] constexpr std::uint8_t aec_reason_code(
    std::optional<AecStatusReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kAecReasonNone;
}
// 255 and any code outside the enumeration give none.
[[nodiscard]] constexpr std::optional<AecStatusReason> aec_reason_from_code(
    std::uint8_t code) noexcept {
  if (code > static_cast<std::uint8_t>(AecStatusReason::VirtualSourceMissing)) return std::nullopt;
  return static_cast<AecStatusReason>(code);
}

// Whether this platform can capture a far-end (speaker) reference at all.
struct AecSupport {
  bool supported = true;
  std::optional<AecStatusReason> reason;
  bool operator==(const AecSupport&) const = default;
};

// The process-wide capability, worked out on first use and then kept.
// On Linux it is {supported, no reason}: whether the speakers can really be
// captured shows when the loopback capture starts, which reports its own reason.
// Thread: any.
[[nodiscard]] AecSupport aec_support();

// Chain entries (exact, case-sensitive); the chain skips any other entry.
inline constexpr std::string_view kStageAec = "AEC";
inline constexpr std::string_view kStageNoiseReduction = "NoiseReduction";
inline constexpr std::string_view kStageDereverb = "Dereverb";
inline constexpr std::string_view kStageEqualizer = "Equalizer";
inline constexpr std::string_view kStageAmplifier = "Amplifier";
inline constexpr std::string_view kStageAgc = "AGC";
inline constexpr std::string_view kStageVad = "VAD";
// Every registered plugin processing node.
inline constexpr std::string_view kStagePlugins = "Plugins";
// Followed by a node id: that one plugin processing node.
inline constexpr std::string_view kPluginStagePrefix = "Plugin:";

enum class ChainStage {
  Aec,
  NoiseReduction,
  Dereverb,
  Equalizer,
  Amplifier,
  Agc,
  Vad,
  Plugins,
  Plugin
};

// The stage an entry names ("Plugin:<id>" gives Plugin), or none for an entry
// the chain skips. Does not allocate.
[[nodiscard]] std::optional<ChainStage> chain_stage(std::string_view entry) noexcept;

// "Plugin:" followed by the id.
[[nodiscard]] std::string plugin_stage_name(std::string_view id);
// The id of a "Plugin:<id>" entry (empty for "Plugin:" alone), else none.
// The result borrows from entry. Does not allocate.
[[nodiscard]] std::optional<std::string_view> plugin_stage_id(std::string_view entry) noexcept;

// Noise-reduction engines (`nsType`, exact, case-sensitive).
enum class NsEngine { Speexdsp, Rnnoise, Silvane };
inline constexpr std::string_view kNsSpeexdsp = "Speexdsp";
inline constexpr std::string_view kNsRnnoise = "RNNoise";
inline constexpr std::string_view kNsSilvane = "Silvane";

[[nodiscard]] std::optional<NsEngine> ns_engine(std::string_view ns_type) noexcept;
[[nodiscard]] std::string_view ns_engine_name(NsEngine engine) noexcept;

// Ten-band graphic equalizer.
struct EqualizerConfig {
  static constexpr std::size_t kBandCount = 10;

  bool enabled = false;
  float pre_amp = 0.0f;  // dB, applied as the factor 10^(pre_amp / 20)
  // dB for band i at 31.25 * 2^i Hz. Kept as read, so a file keeps its list;
  // use band_gain for the value a band really gets.
  std::vector<float> gains = std::vector<float>(kBandCount, 0.0f);

  [[nodiscard]] static EqualizerConfig defaults() { return {}; }
  // A band without a value counts as 0 dB; values beyond the tenth are ignored.
  [[nodiscard]] float band_gain(std::size_t band) const noexcept {
    return band < gains.size() && band < kBandCount ? gains[band] : 0.0f;
  }
  bool operator==(const EqualizerConfig&) const = default;
};

// Everything the user can set about the processing chain. Members follow the
// JSON keys (`nsEnabled` is ns_enabled, …) and are written in this order.
struct AudioDspSettings {
  float gain = 0.0f;  // dB; the amplifier acts only above 0.01 in magnitude
  bool ns_enabled = false;
  std::string ns_type = std::string(kNsSilvane);
  float ns_intensity = 50.0f;  // percent of denoised signal in the output
  bool dereverb_enabled = false;
  float dereverb_level = 50.0f;  // percent; 0 switches the stage off
  bool agc_enabled = false;
  float agc_target = 16000.0f;  // envelope aim in 16-bit sample units
  float agc_attack = 50.0f;     // envelope rise per sample, in thousandths
  float agc_decay = 50.0f;      // envelope fall per sample, in ten-thousandths
  bool vad_enabled = false;
  float vad_threshold = -40.0f;  // dBFS; the gate opens at or above it
  bool aec_enabled = false;
  std::uint32_t output_buffer_ms = 300;  // the output side clamps it to [100, 1200]
  std::vector<std::string> processing_chain{
      std::string(kStageAec),       std::string(kStageNoiseReduction), std::string(kStageDereverb),
      std::string(kStageEqualizer), std::string(kStageAmplifier),      std::string(kStageAgc),
      std::string(kStageVad)};
  EqualizerConfig equalizer;

  [[nodiscard]] static AudioDspSettings defaults() { return {}; }

  // Repairs in place: an nsType naming no engine becomes "Silvane"; aec_enabled
  // is switched off (with a warning) when the platform has no far-end reference.
  // Nothing else is touched.
  void sanitize();
  // The same against a given capability.
  void sanitize(const AecSupport& support);

  bool operator==(const AudioDspSettings&) const = default;
};

// JSON form: every member in declaration order, the equalizer nested. Floats are
// stored as the widened f32; the configuration writer prints them in f32 form.
[[nodiscard]] nlohmann::ordered_json settings_to_json(const AudioDspSettings& settings);
[[nodiscard]] nlohmann::ordered_json equalizer_to_json(const EqualizerConfig& equalizer);

// Strict reading. Required: the first thirteen members and, inside `equalizer`,
// all three. Absent `outputBufferMs`, `processingChain`, `equalizer` give 300,
// an empty chain and the equalizer defaults. Unknown keys are skipped; null and
// wrong JSON types are refused; a float accepts any number within the f32 range;
// `outputBufferMs` only an integer within u32. Members are checked in
// declaration order and the first fault is the error, naming the member, e.g.
// "missing field `gain`".
[[nodiscard]] std::expected<AudioDspSettings, std::string> settings_from_json(
    const nlohmann::ordered_json& json);
[[nodiscard]] std::expected<EqualizerConfig, std::string> equalizer_from_json(
    const nlohmann::ordered_json& json);

}  // namespace sonvex_audio::dsp

template <>
struct fmt::formatter<sonvex_audio::dsp::AecStatusReason> : fmt::formatter<std::string_view> {
  auto format(sonvex_audio::dsp::AecStatusReason reason, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_audio::dsp::aec_reason_name(reason),
                                                    ctx);
  }
};
