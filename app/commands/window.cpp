/*
 * The commands that act on a window look it up by label when they run and pass a failure back as
 * the answer. The main window must already exist; the settings window is built when first asked
 * for and brought forward after that. Tray requests go straight to the app, and requests that have
 * no effect on this platform still get an answer.
 */
#include "app/commands/window.hpp"

#include "app/commands/window_layout.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"

namespace sonvex::commands::window {
namespace {

constexpr const char* kNoMain = "main window not found";

// The caller supplies the error text because the commands differ in its capital letter, and the
// page receives it as it stands.
std::expected<std::shared_ptr<app::ShellWindow>, std::string> main_window(CommandCall& call,
                                                                          const char* missing) {
  auto main = call.app->window("main");
  if (!main) return std::unexpected(std::string(missing));
  return main;
}

}  // namespace

Answer show_main_window(CommandCall& call) {
  auto main = main_window(call, kNoMain);
  if (!main) return std::unexpected(main.error());
  (void)(*main)->unminimize();
  // A failed unminimize is ignored and the window is still shown, but a failed show ends the
  // command before the focus is set.
  if (auto shown = (*main)->show(); !shown) return std::unexpected(shown.error());
  return answer_void((*main)->set_focus());
}

Answer hide_main_window(CommandCall& call) {
  auto main = main_window(call, kNoMain);
  if (!main) return std::unexpected(main.error());
  return answer_void((*main)->hide());
}

Answer minimize_main_window(CommandCall& call) {
  auto main = main_window(call, kNoMain);
  if (!main) return std::unexpected(main.error());
  return answer_void((*main)->minimize());
}

Answer set_window_effects(CommandCall& call) {
  auto main = main_window(call, "Main window not found");
  if (!main) return std::unexpected(main.error());
  return answer_void((*main)->set_effects(call.args.get<bool>(0)));
}

// The page draws blur and shadow itself on this platform.
Answer set_window_blur(CommandCall&) { return answer(Json(false)); }
Answer set_window_shadow(CommandCall&) { return answer(Json(false)); }

Answer set_tray_strings(CommandCall& call) {
  return answer_void(call.app->set_tray_strings(call.args.get<app::TrayMenuStrings>(0)));
}

Answer set_tray_state(CommandCall& call) {
  return answer_void(call.app->set_tray_state(call.args.get<app::TrayState>(0)));
}

// There is no application menu bar here; the tree was checked by the dispatch.
Answer set_app_menu(CommandCall&) { return answer_null(); }

// Nothing is drawn, yet a missing main window is still an error.
Answer set_dock_badge(CommandCall& call) {
  auto main = main_window(call, kNoMain);
  if (!main) return std::unexpected(main.error());
  return answer_null();
}

Answer apply_macos_window_layout(CommandCall& call) {
  (void)macos_window::parse_window_layout(call.args.get<std::string>(0));
  // The parsed layout isn't used: from here the answer depends only on whether the main window
  // exists.
  auto main = main_window(call, kNoMain);
  if (!main) return std::unexpected(main.error());
  return answer_null();
}

// The call is taken by value so that the coroutine's frame keeps its own copy, whenever the body
// runs.
boost::asio::awaitable<Answer> open_settings_window(CommandCall call) {
  // An open settings window is reused, and the title passed in this call isn't applied to it.
  if (auto existing = call.app->window("settings")) {
    (void)existing->unminimize();
    if (auto shown = existing->show(); !shown) co_return std::unexpected(shown.error());
    (void)call.app->emit_to("settings", "settings-window-shown", "null");
    co_return answer_void(existing->set_focus());
  }
  app::WindowSettings settings;
  settings.label = "settings";
  settings.url = "index.html#/settings";
  settings.title = call.args.get<std::string>(0);
  settings.width = 1000;
  settings.height = 680;
  settings.min_width = 820;
  settings.min_height = 560;
  settings.decorations = false;
  settings.shadow = false;
  settings.transparent = true;
  auto built = call.app->build_window(settings);
  if (!built) co_return std::unexpected(built.error());
  // Closing the settings window ends the spectrum, whatever its page did.
  std::weak_ptr<sonvex_core::server::ServerState> state = call.state;
  (*built)->on_destroyed([state] {
    // The weak pointer keeps the window's callback from prolonging the server state's life; if the
    // state is already gone, there is no streaming to turn off.
    if (auto s = state.lock()) s->set_spectrum_streaming(false);
  });
  co_return answer_null();
}

boost::asio::awaitable<Answer> start_window_drag(CommandCall call) {
  auto main = main_window(call, "Main window not found");
  if (!main) co_return std::unexpected(main.error());
  co_return answer_void((*main)->start_move());
}

}  // namespace sonvex::commands::window
