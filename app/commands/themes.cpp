/*
 * Each command works out the themes folder anew from the application's data folder, calls the core
 * store on it and turns the result into an Answer. If the folder can't be resolved, the command
 * ends with that error before the store is called. No path or list is kept here between calls.
 */
#include "app/commands/themes.hpp"

#include "app/commands/app_folders.hpp"
#include "sonvex-core/plugins/install/themes.hpp"

namespace sonvex::commands::themes {
namespace {

namespace store = sonvex_core::plugins::install;

// Only builds the path: "themes" is neither created nor checked here, so it may not exist yet when
// the store receives it.
std::expected<std::filesystem::path, std::string> themes_dir(CommandCall& call) {
  auto data = app::resolved_folder(call.app->data_dir());
  if (!data) return data;
  return *data / "themes";
}

}  // namespace

Answer list_installed_themes(CommandCall& call) {
  auto dir = themes_dir(call);
  if (!dir) return std::unexpected(dir.error());
  auto ids = store::list_installed_themes(*dir);
  if (!ids) return std::unexpected(ids.error());
  return answer(Json(*ids));
}

Answer install_theme(CommandCall& call) {
  auto dir = themes_dir(call);
  if (!dir) return std::unexpected(dir.error());
  return answer_void(store::install_theme(*dir, call.args.get<std::string>(0),
                                          call.args.get<std::string>(1),
                                          call.args.get<std::string>(2)));
}

Answer get_installed_theme(CommandCall& call) {
  auto dir = themes_dir(call);
  if (!dir) return std::unexpected(dir.error());
  auto theme = store::installed_theme(*dir, call.args.get<std::string>(0));
  if (!theme) return std::unexpected(theme.error());
  return store::to_json(*theme);
}

Answer remove_installed_theme(CommandCall& call) {
  auto dir = themes_dir(call);
  if (!dir) return std::unexpected(dir.error());
  return answer_void(store::remove_installed_theme(*dir, call.args.get<std::string>(0)));
}

}  // namespace sonvex::commands::themes
