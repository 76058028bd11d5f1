/*
 * Command bodies that unpack positional arguments, call the plugin host or the installer, and turn
 * the result into an answer. Failures come back as the error text; commands with nothing to report
 * answer null. Arguments are read by index and type, so the indexes here must match the order in
 * which the command's parameters are declared. Listing does more than read: it rescans the plugins
 * folder first, so a listing can change what the host knows.
 */
#include "app/commands/plugins.hpp"

#include <fmt/format.h>

#include "app/commands/plugin_records.hpp"
#include "app/commands/records.hpp"
#include "sonvex-core/plugins/install/archive_install.hpp"
#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/market.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::commands::plugins {
namespace {

namespace install = sonvex_core::plugins::install;
using sonvex_core::config::FloatForm;

sonvex_core::plugins::PluginHost& host(CommandCall& call) { return call.state->plugins(); }

}  // namespace

Answer list_plugins(CommandCall& call) {
  // The front end's refresh: a folder dropped into the plugins folder since the
  // start is read now, as the start reads them (list loads the enabled ones).
  if (auto manager = host(call).manager().lock(); manager) {
    // A scan that fails as a whole is passed over and the command still goes on to list. A single
    // folder that fails is only logged, so one broken plugin does not hide the others.
    if (auto scanned = (**manager)->scan(); scanned) {
      for (const auto& failure : scanned->failures) {
        sonvex_log::get("sonvex_core::plugins")
            ->warn("[plugins] skipped {}: {}", failure.dir.string(), failure.text);
      }
    }
  }
  auto listed = host(call).list();
  if (!listed) return std::unexpected(std::move(listed.error()));
  return app::plugin_list_text(*listed);
}

Answer get_plugin_sync_status(CommandCall& call) {
  // One flag feeds both fields, so the two are equal in every answer.
  const bool connected = host(call).sync_status();
  return answer(Json{{"deviceConnected", connected}, {"transportReady", connected}});
}

Answer set_plugin_enabled(CommandCall& call) {
  return answer_void(host(call).set_enabled(call.args.get<std::string>(0), call.args.get<bool>(1)));
}

Answer uninstall_plugin(CommandCall& call) {
  return answer_void(host(call).uninstall(call.args.get<std::string>(0)));
}

Answer set_plugin_config(CommandCall& call) {
  // A local value, because it is moved into set_config below while the call keeps its own
  // argument.
  nlohmann::json value = call.args.get<Json>(2);
  return answer_void(host(call).set_config(call.args.get<std::string>(0),
                                           call.args.get<std::string>(1), std::move(value)));
}

Answer get_plugin_config(CommandCall& call) {
  auto config = host(call).config(call.args.get<std::string>(0));
  if (!config) return std::unexpected(std::move(config.error()));
  // The f64 form keeps the digits of a stored number: 0.123456789 would shrink to 0.12345679 in
  // the f32 form.
  return answer(Json(*config), FloatForm::F64);
}

Answer get_plugin_logs(CommandCall& call) {
  return answer(Json(host(call).logs().lines(call.args.get<std::string>(0))));
}

Answer plugin_trigger(CommandCall& call) {
  // The host sends {"action":…} for an empty payload, so absent and null map to it.
  const auto& payload = call.args.get<std::optional<std::string>>(2);
  // The view borrows from the call's arguments, so it is valid only while this call lives. The
  // answer is null whatever the action does.
  host(call).trigger_ui_action(call.args.get<std::string>(0), call.args.get<std::string>(1),
                               payload ? std::string_view(*payload) : std::string_view());
  return answer_null();
}

Answer open_plugins_dir(CommandCall& call) {
  auto dir = host(call).ensure_plugins_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The path is answered only once the shell has opened it. An error from the host passes through
  // as it is, while one from the shell gets the "open plugins dir: " prefix.
  if (auto opened = call.app->open_path(*dir); !opened) {
    return std::unexpected(fmt::format("open plugins dir: {}", opened.error()));
  }
  return answer_text(dir->string());
}

Answer preview_plugin_zip(CommandCall& call) {
  auto preview = install::preview_zip(call.args.get<std::string>(0));
  if (!preview) return std::unexpected(std::move(preview.error()));
  return install::to_json(*preview);
}

Answer cancel_plugin_download(CommandCall& call) {
  // Null is answered without saying whether a download with this id was running.
  install::cancel_download(call.args.get<std::string>(0));
  return answer_null();
}

Answer get_plugin_panel(CommandCall& call) {
  auto html = host(call).panel_html(call.args.get<std::string>(0), call.args.get<std::string>(1));
  if (!html) return std::unexpected(std::move(html.error()));
  return answer_text(*html);
}

Answer get_plugin_panel_icons(CommandCall& call) {
  // Starting from an empty object makes a plugin without icons answer {}; a default Json would be
  // written as null.
  Json icons = Json::object();
  for (const auto& [panel, icon] : host(call).panel_icons(call.args.get<std::string>(0))) {
    icons[panel] = icon;
  }
  return answer(icons);
}

}  // namespace sonvex::commands::plugins
