/*
 * Lets settings changes be heard before they are stored, by keeping one pending entry that holds
 * the record from before the changes and the latest one wanted. show() fills or extends that entry
 * and swaps the live record; save() copies it, writes the difference to the file without holding
 * mutex_, then settles the entry. The shown_ counter tells save() whether another show() ran
 * during the write.
 */
#include "sonvex-core/settings/dsp_preview.hpp"

#include <utility>

#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/settings/detail/live_update.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-plugin/host_event.hpp"

namespace sonvex_core::settings {

using sonvex_audio::dsp::AudioDspSettings;

std::expected<void, std::string> DspPreview::show(const session::RuntimeControls& controls,
                                                  AudioDspSettings settings) {
  settings.sanitize();
  controls.plugin_host->apply_dsp_nodes(settings);
  std::lock_guard lock(mutex_);
  // Read before the swap below, because this copy becomes the base that save() compares against.
  AudioDspSettings live = current_dsp_settings(controls);
  if (settings.aec_enabled && !live.aec_enabled) {
    if (const auto reason = sonvex_audio::dsp::aec_support().reason) {
      return std::unexpected(std::string(sonvex_audio::dsp::aec_reason_name(*reason)));
    }
  }
  // Another server state's changes (a test's earlier one) are nothing to this one's.
  if (unsaved_ && unsaved_->controls.dsp_settings == controls.dsp_settings) {
    // base stays as it was, so one save covers the whole run of changes since the last one.
    unsaved_->wanted = settings;
  } else {
    unsaved_.emplace(Unsaved{controls, std::move(live), settings});
  }
  ++shown_;
  detail::replace_live(*controls.dsp_settings, std::move(settings));
  return {};
}

std::expected<void, std::string> DspPreview::save() {
  std::lock_guard update(detail::update_mutex());
  std::optional<Unsaved> taken;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied, not moved out: a show() during the disk write must still find the entry to extend.
    taken = unsaved_;
    seen = shown_;
  }
  if (!taken) return {};
  // Only what the changes changed goes on top of the file, so a setting another
  // program saved meanwhile is kept, and becomes live here too.
  auto stored = config::update_dsp_settings_file(
      [&](AudioDspSettings& current) {
        config::apply_changed_members(current, taken->base, taken->wanted);
        current.sanitize();
        taken->controls.plugin_host->apply_dsp_nodes(current);
        return std::expected<void, std::string>();
      },
      taken->base);
  {
    std::lock_guard lock(mutex_);
    const bool mine = unsaved_ && unsaved_->controls.dsp_settings == taken->controls.dsp_settings;
    const bool newer = mine && shown_ != seen;
    if (stored) {
      if (newer) {
        // The next comparison must start from what was just stored. With a value of 0 as base and
        // 5 saved, dragging back to 0 meanwhile would otherwise compare 0 with 0 and leave 5 in
        // the file.
        unsaved_->base = taken->wanted;
      } else {
        if (mine) unsaved_.reset();
        detail::replace_live(*taken->controls.dsp_settings, *stored);
      }
    } else if (!newer) {
      // With a newer change pending this branch is skipped and the old base kept, so the next save
      // retries these members too.
      if (mine) unsaved_.reset();
      detail::replace_live(*taken->controls.dsp_settings, taken->base);
    }
  }
  if (!stored) return std::unexpected("Failed to persist settings: " + stored.error());
  taken->controls.plugin_host->dispatch_event(sonvex_plugin::events::DspSettingsChanged{});
  return {};
}

bool DspPreview::unsaved() const {
  std::lock_guard lock(mutex_);
  return unsaved_.has_value();
}

}  // namespace sonvex_core::settings
