/*
 * Fills the function table through which the plugin host reaches mute, monitoring and the
 * processing settings; only the JSON reader is written here, the rest are live-settings functions.
 */
#include "sonvex-core/settings/plugin_control_operations.hpp"

#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/settings/live_settings.hpp"

namespace sonvex_core::settings {

namespace {

std::expected<std::string, std::string> dsp_settings_json(const session::RuntimeControls& c) {
  const auto json = sonvex_audio::dsp::settings_to_json(current_dsp_settings(c));
  std::string text =
      config::write_json_text(json, config::FloatForm::F32, config::JsonLayout::Compact);
  // Even an object without members is written as {}, so an empty text can only mean failure.
  if (text.empty()) return std::unexpected("the settings could not be written");
  return text;
}

}  // namespace

plugins::ControlOperations plugin_control_operations() {
  return plugins::ControlOperations{
      .set_muted = &send_mute_to_phone,
      .set_monitoring = &set_monitoring,
      .dsp_settings_json = &dsp_settings_json,
      .apply_dsp_json = &apply_dsp_json,
  };
}

}  // namespace sonvex_core::settings
