#include "app/commands/settings.hpp"

#include "app/commands/latest_save.hpp"
#include "app/commands/records.hpp"

#include <mutex>
#include <optional>

#include "sonvex-core/config/accent_color.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::commands::settings {

namespace core = sonvex_core::settings;
namespace config = sonvex_core::config;
using sonvex_audio::dsp::AudioDspSettings;

Answer get_audio_settings(CommandCall& call) {
  return app::dsp_settings_text(core::stored_or_live_dsp_settings(call.state->runtime_controls()));
}

namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex::commands::settings");
  return logger;
}

// A record for the live settings it is meant for.
struct DspUpdate {
  sonvex_core::session::RuntimeControls controls;
  AudioDspSettings settings;
};

// The page sends the whole record at every slider step; only the latest is worth
// the disk's time, and it must never be overtaken by an older one.
LatestSave<DspUpdate>& dsp_saves() {
  static LatestSave<DspUpdate> saves([](DspUpdate update) {
    auto done = core::update_dsp_settings(update.controls, std::move(update.settings));
    // Once per save, not once per call it covered.
    if (!done)
      log()->warn("[Settings] the processing settings stay as they were: {}", done.error());
    return done;
  });
  return saves;
}

boost::asio::awaitable<Answer> answered(
    boost::asio::awaitable<LatestSave<DspUpdate>::Outcome> save) {
  auto done = co_await std::move(save);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answer_text("Settings updated");
}

}  // namespace

// Not a coroutine: the record is taken on the calling thread, in the calls' order.
boost::asio::awaitable<Answer> update_audio_settings(CommandCall call) {
  return answered(
      dsp_saves().submit({call.state->runtime_controls(), call.args.get<AudioDspSettings>(0)}));
}

Answer get_aec_status(CommandCall& call) {
  const auto support = sonvex_audio::dsp::aec_support();
  const auto stored = core::stored_or_live_dsp_settings(call.state->runtime_controls());
  sonvex_core::session::AecStatus status{support.supported, support.supported && stored.aec_enabled,
                                         support.reason};
  return answer(app::to_json(status));
}

Answer set_monitoring(CommandCall& call) {
  core::set_monitoring(call.state->runtime_controls(), call.args.get<bool>(0));
  return answer_null();
}

Answer set_mute_state(CommandCall& call) {
  core::send_mute_to_phone(call.state->runtime_controls(), call.args.get<bool>(0));
  return answer_null();
}

Answer set_spectrum_streaming(CommandCall& call) {
  call.state->set_spectrum_streaming(call.args.get<bool>(0));
  return answer_null();
}

namespace {

// The preferences the page was last given: a save stores only the members the page
// changed from them, so a value another program saved meanwhile is kept.
std::optional<config::ServerPrefs>& prefs_shown() {
  static std::optional<config::ServerPrefs> shown;  // guarded by prefs_shown_mutex()
  return shown;
}
std::mutex& prefs_shown_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Answer get_server_prefs(CommandCall&) {
  auto prefs = config::load_server_prefs();
  {
    std::lock_guard lock(prefs_shown_mutex());
    prefs_shown() = prefs;
  }
  return answer(prefs.to_json());
}

Answer save_server_prefs(CommandCall& call) {
  const auto wanted = call.args.get<config::ServerPrefs>(0);
  std::lock_guard lock(prefs_shown_mutex());
  // Never shown (a script calling in): the page's record replaces the file's.
  const auto base = prefs_shown().value_or(config::load_server_prefs());
  auto saved = config::save_server_prefs_changes(base, wanted);
  if (!saved) return std::unexpected(std::move(saved.error()));
  prefs_shown() = std::move(*saved);
  return answer_text("Server prefs saved");
}

Answer get_app_locale(CommandCall&) { return answer_text(config::load_ui_prefs().language); }

Answer save_ui_prefs(CommandCall& call) {
  config::UiPrefs prefs{call.args.get<std::string>(0), call.args.get<std::string>(1)};
  return answer_void(config::save_ui_prefs(prefs));
}

Answer get_theme_colors(CommandCall&) { return answer(config::load_theme_colors().to_json()); }

Answer save_theme_colors(CommandCall& call) {
  const auto& a = call.args;
  config::ThemeColors colors{a.get<std::string>(0), a.get<std::string>(1), a.get<std::string>(2),
                             a.get<std::string>(3), a.get<std::string>(4), a.get<std::string>(5),
                             a.get<std::string>(6)};
  return answer_void(config::save_theme_colors(colors));
}

Answer get_system_accent_color(CommandCall&) {
  return answer(app::to_json(config::system_accent_color()));
}

// Null until an update check has completed since start.
Answer get_cached_plugin_updates(CommandCall& call) {
  auto cached = sonvex_core::plugins::install::cached_updates(call.state->plugins());
  if (!cached) return answer_null();
  return sonvex_core::plugins::install::to_json(*cached);
}

}  // namespace sonvex::commands::settings
