/*
 * Turns the text names used in the settings into stages and engines, and repairs settings that
 * name no known engine or ask for echo cancellation that cannot run. Lookups report an unknown
 * name as an empty optional, which lets the repair tell a bad engine name from a good one. The
 * lookups share no mutable state.
 */
#include "sonvex-audio/dsp/settings.hpp"

#include "sonvex-log/log.hpp"

namespace sonvex_audio::dsp {
namespace {

AecSupport detect_aec_support() {
  // Linux: the PulseAudio/PipeWire monitor is the reference. Whether a sound
  // server answers is a run-time question for the loopback capture; answering
  // it here would let a process started without one rewrite a stored setting.
  return AecSupport{.supported = true, .reason = std::nullopt};
}

}  // namespace

AecSupport aec_support() {
  // The local static is initialised once, even when several threads arrive together; callers get
  // copies.
  static const AecSupport support = detect_aec_support();
  return support;
}

std::optional<ChainStage> chain_stage(std::string_view entry) noexcept {
  for (const auto& builtin : kBuiltinStages)
    if (entry == builtin.name) return builtin.stage;
  // "Plugins" lacks the colon, so it can never match the "Plugin:" prefix tested next. "Plugin:"
  // alone still counts as a plugin entry, since an optional holding an empty id tests true.
  if (entry == kStagePlugins) return ChainStage::Plugins;
  if (plugin_stage_id(entry)) return ChainStage::Plugin;
  return std::nullopt;
}

std::string plugin_stage_name(std::string_view id) {
  std::string name(kPluginStagePrefix);
  name += id;
  return name;
}

std::optional<std::string_view> plugin_stage_id(std::string_view entry) noexcept {
  if (!entry.starts_with(kPluginStagePrefix)) return std::nullopt;
  return entry.substr(kPluginStagePrefix.size());
}

std::optional<NsEngine> ns_engine(std::string_view ns_type) noexcept {
  if (ns_type == kNsSpeexdsp) return NsEngine::Speexdsp;
  if (ns_type == kNsRnnoise) return NsEngine::Rnnoise;
  if (ns_type == kNsSilvane) return NsEngine::Silvane;
  return std::nullopt;
}

std::string_view ns_engine_name(NsEngine engine) noexcept {
  switch (engine) {
    case NsEngine::Speexdsp:
      return kNsSpeexdsp;
    case NsEngine::Rnnoise:
      return kNsRnnoise;
    case NsEngine::Silvane:
      return kNsSilvane;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return kNsSilvane;
}

void AudioDspSettings::sanitize() { sanitize(aec_support()); }

void AudioDspSettings::sanitize(const AecSupport& support) {
  if (!ns_engine(ns_type)) ns_type = AudioDspSettings::defaults().ns_type;
  // The warning appears only when the flag was on, so a second call on the same settings stays
  // silent.
  if (!support.supported && aec_enabled) {
    static auto log = sonvex_log::get("sonvex_audio::dsp");
    log->warn("[AEC] Disabled: no far-end reference capture is available ({})",
              aec_reason_name(support.reason));
    aec_enabled = false;
  }
}

}  // namespace sonvex_audio::dsp
