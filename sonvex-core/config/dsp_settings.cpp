#include "sonvex-core/config/dsp_settings.hpp"

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/json_update.hpp"

namespace sonvex_core::config {

using sonvex_audio::dsp::AudioDspSettings;
namespace dsp = sonvex_audio::dsp;

namespace {

// What a member that is missing or lost falls back to: the record's defaults for
// the required members; the optional ones are left out, so the reader's own
// rule for an absent member applies to them.
Json fallback_members() {
  auto json = dsp::settings_to_json(AudioDspSettings::defaults());
  for (const auto& field : dsp::kDspFields)
    if (field.absent != dsp::WhenAbsent::Refuse) json.erase(std::string(field.key));
  return json;
}

}  // namespace

AudioDspSettings load_dsp_settings() {
  auto settings = load_json(kDspSettingsFile, dsp::settings_from_json, fallback_members())
                      .value_or(AudioDspSettings::defaults());
  settings.sanitize();
  return settings;
}

std::expected<void, std::string> save_dsp_settings(const AudioDspSettings& settings) {
  auto stored = update_dsp_settings_file([&](AudioDspSettings& current) {
    current = settings;
    return std::expected<void, std::string>();
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<AudioDspSettings, std::string> update_dsp_settings_file(
    const DspSettingsChange& change, const AudioDspSettings& without_file) {
  const auto path = config_file(kDspSettingsFile);
  AudioDspSettings stored;
  auto updated = update_json(
      kDspSettingsFile,
      [&](const Json& current) -> std::expected<Json, std::string> {
        auto settings = without_file;
        if (current.is_object()) {
          settings = decode_lenient(path, current, fallback_members(), dsp::settings_from_json)
                         .value_or(AudioDspSettings::defaults());
        }
        settings.sanitize();
        if (auto changed = change(settings); !changed) {
          return std::unexpected(std::move(changed.error()));
        }
        settings.sanitize();
        stored = settings;
        return dsp::settings_to_json(settings);
      },
      FloatForm::F32);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return stored;
}

void apply_changed_members(AudioDspSettings& current, const AudioDspSettings& base,
                           const AudioDspSettings& wanted) {
  Json merged = dsp::settings_to_json(current);
  merge_changed_members(merged, dsp::settings_to_json(base), dsp::settings_to_json(wanted));
  // Every member comes from a record, so the merge always reads back.
  if (auto decoded = dsp::settings_from_json(merged)) current = std::move(*decoded);
}

}  // namespace sonvex_core::config
