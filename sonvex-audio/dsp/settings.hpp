#pragma once
// The processing settings: which chain stages run, in which order and with which
// parameters; the names the chain and the noise reduction accept, and the
// echo-cancellation capability. The JSON form is in settings_json.hpp.
//
// The records are plain values; the live copy and its locking belong to the core.
// Values are not range-checked here: each stage clamps what it uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/aec_status_reason.hpp"

namespace sonvex_audio::dsp {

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

// The built-in stages by name, in the order of the default chain.
struct NamedStage {
  std::string_view name;
  ChainStage stage;
};
inline constexpr std::array<NamedStage, 7> kBuiltinStages{{
    {kStageAec, ChainStage::Aec},
    {kStageNoiseReduction, ChainStage::NoiseReduction},
    {kStageDereverb, ChainStage::Dereverb},
    {kStageEqualizer, ChainStage::Equalizer},
    {kStageAmplifier, ChainStage::Amplifier},
    {kStageAgc, ChainStage::Agc},
    {kStageVad, ChainStage::Vad},
}};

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

// Every built-in stage, in kBuiltinStages order.
[[nodiscard]] inline std::vector<std::string> default_chain() {
  std::vector<std::string> chain;
  chain.reserve(kBuiltinStages.size());
  for (const auto& builtin : kBuiltinStages) chain.emplace_back(builtin.name);
  return chain;
}

// Everything the user can set about the processing chain. Members follow the
// JSON keys (`nsEnabled` is ns_enabled, …) and are written in this order; each has
// its line in kDspFields (settings_fields.hpp).
struct AudioDspSettings {
  float gain_db = 0.0f;  // the amplifier acts only above 0.01 in magnitude
  bool ns_enabled = false;
  std::string ns_type = std::string(kNsSilvane);
  float ns_intensity_percent = 50.0f;  // percent of denoised signal in the output
  bool dereverb_enabled = false;
  float dereverb_level_percent = 50.0f;  // percent; 0 switches the stage off
  bool agc_enabled = false;
  float agc_target = 16000.0f;  // envelope aim in 16-bit sample units
  float agc_attack = 50.0f;     // envelope rise per sample, in thousandths
  float agc_decay = 50.0f;      // envelope fall per sample, in ten-thousandths
  bool vad_enabled = false;
  float vad_threshold_dbfs = -40.0f;  // dBFS; the gate opens at or above it
  bool aec_enabled = false;
  std::uint32_t output_buffer_ms = 300;  // the output side clamps it to [100, 1200]
  std::vector<std::string> processing_chain = default_chain();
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

}  // namespace sonvex_audio::dsp
