#include "sonvex-core/config/dsp_settings.hpp"

#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::config {

using sonvex_audio::dsp::AudioDspSettings;

AudioDspSettings load_dsp_settings() {
  auto settings = load_json(kDspSettingsFile, sonvex_audio::dsp::settings_from_json)
                      .value_or(AudioDspSettings::defaults());
  settings.sanitize();
  return settings;
}

std::expected<void, std::string> save_dsp_settings(const AudioDspSettings& settings) {
  AudioDspSettings copy = settings;
  copy.sanitize();
  return save_json(kDspSettingsFile, sonvex_audio::dsp::settings_to_json(copy), FloatForm::F32);
}

}  // namespace sonvex_core::config
