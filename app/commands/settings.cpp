#include "app/commands/settings.hpp"

#include "app/commands/latest_save.hpp"
#include "app/commands/records.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "sonvex-core/config/accent_color.hpp"
#include "sonvex-core/config/origin.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/settings/dsp_preview.hpp"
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

using namespace std::chrono_literals;

// A slider step sounds at once and the file follows at most this often; the last
// step is always written.
constexpr auto kDspSaveGap = 250ms;

core::DspPreview& dsp_preview() {
  static core::DspPreview preview;
  return preview;
}

// The value says nothing: the preview holds what is to be saved.
struct DspShown {};

LatestSave<DspShown>& dsp_saves() {
  static LatestSave<DspShown> saves(
      [](DspShown) {
        auto done = dsp_preview().save();
        // Once per save, not once per call it covered.
        if (!done)
          log()->warn("[Settings] the processing settings stay as they were: {}", done.error());
        return done;
      },
      kDspSaveGap);
  return saves;
}

// The page tells the user; the log keeps it for whoever reads it later.
std::expected<void, std::string> logged(std::string_view file,
                                        std::expected<void, std::string> done) {
  if (!done) log()->warn("[Settings] {} stays as it was: {}", file, done.error());
  return done;
}

// The preferences' saves, whole records each: only the latest is worth writing.
LatestSave<config::ServerPrefs>& server_prefs_saves();
LatestSave<config::UiPrefs>& ui_prefs_saves() {
  static LatestSave<config::UiPrefs> saves(
      [](config::UiPrefs prefs) { return logged("ui.json", config::save_ui_prefs(prefs)); });
  return saves;
}
LatestSave<config::ThemeColors>& theme_saves() {
  static LatestSave<config::ThemeColors> saves([](config::ThemeColors colors) {
    return logged("theme.json", config::save_theme_colors(colors));
  });
  return saves;
}

boost::asio::awaitable<Answer> answered(
    boost::asio::awaitable<std::expected<void, std::string>> save,
    std::optional<std::string> text) {
  auto done = co_await std::move(save);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return text ? answer_text(*text) : answer_null();
}

boost::asio::awaitable<Answer> refused(std::string error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Not a coroutine: the change sounds and the record is taken on the calling thread,
// in the calls' order.
boost::asio::awaitable<Answer> update_audio_settings(CommandCall call) {
  auto shown =
      dsp_preview().show(call.state->runtime_controls(), call.args.get<AudioDspSettings>(0));
  if (!shown) return refused(std::move(shown.error()));
  return answered(dsp_saves().submit({}), "Settings updated");
}

void finish_saves() {
  server_prefs_saves().flush();
  ui_prefs_saves().flush();
  theme_saves().flush();
  dsp_saves().flush();
  // A change shown while its save ran on the pool.
  if (auto done = dsp_preview().save(); !done)
    log()->warn("[Settings] the processing settings stay as they were: {}", done.error());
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

namespace {

LatestSave<config::ServerPrefs>& server_prefs_saves() {
  static LatestSave<config::ServerPrefs> saves([](config::ServerPrefs wanted) {
    std::optional<config::ServerPrefs> base;
    {
      // Not held across the disk: get_server_prefs takes it on the main thread.
      std::lock_guard lock(prefs_shown_mutex());
      base = prefs_shown();
    }
    // Never shown (a script calling in): the page's record replaces the file's.
    if (!base) base = config::load_server_prefs();
    auto saved = config::save_server_prefs_changes(*base, wanted);
    if (!saved) return logged("server.json", std::unexpected(std::move(saved.error())));
    std::lock_guard lock(prefs_shown_mutex());
    prefs_shown() = std::move(*saved);
    return std::expected<void, std::string>();
  });
  return saves;
}

}  // namespace

// Not a coroutine, as update_audio_settings. A record the file would refuse is
// refused before it waits.
boost::asio::awaitable<Answer> save_server_prefs(CommandCall call) {
  auto wanted = call.args.get<config::ServerPrefs>(0);
  if (auto valid = config::validate_allowed_origins(wanted.web_allowed_origins); !valid)
    return refused(std::move(valid.error()));
  return answered(server_prefs_saves().submit(std::move(wanted)), "Server prefs saved");
}

Answer get_app_locale(CommandCall&) { return answer_text(config::load_ui_prefs().language); }

boost::asio::awaitable<Answer> save_ui_prefs(CommandCall call) {
  config::UiPrefs prefs{call.args.get<std::string>(0), call.args.get<std::string>(1)};
  return answered(ui_prefs_saves().submit(std::move(prefs)), std::nullopt);
}

Answer get_theme_colors(CommandCall&) { return answer(config::load_theme_colors().to_json()); }

boost::asio::awaitable<Answer> save_theme_colors(CommandCall call) {
  const auto& a = call.args;
  config::ThemeColors colors{a.get<std::string>(0), a.get<std::string>(1), a.get<std::string>(2),
                             a.get<std::string>(3), a.get<std::string>(4), a.get<std::string>(5),
                             a.get<std::string>(6)};
  return answered(theme_saves().submit(std::move(colors)), std::nullopt);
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
