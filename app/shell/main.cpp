// sonvex: the desktop program. GTK windows with web views showing the embedded
// front end, the tray, and the server state that the pages drive through the
// command dispatch. SIGINT and SIGTERM end it the way the exit command does.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/commands/app_folders.hpp"
#include "app/commands/settings.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/log_file.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/web_window.hpp"
#include "sonvex-audio/resources/resource_dir.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/terminal/process.hpp"
#include "sonvex-log/log.hpp"
#ifdef SONVEX_TEST_HOOKS
#include "app/shell/test_hook.hpp"
#endif

namespace {

#ifdef SONVEX_TEST_HOOKS
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}
#endif

sonvex::shell::ShellOptions read_options() {
  sonvex::shell::ShellOptions o;
  o.data_dir = sonvex::app::default_data_dir();
  o.log_dir = sonvex::app::default_log_dir();
  o.executable = sonvex_audio::resources::executable_path().value_or("sonvex");
  o.resource_dir = sonvex_audio::resources::resource_dir(std::nullopt);
#ifdef SONVEX_TEST_HOOKS
  if (auto log = env("SONVEX_TEST_OPENER_LOG")) o.opener_log = *log;
  o.file_dialog = env("SONVEX_TEST_FILE_DIALOG");
  o.script_dialog = env("SONVEX_TEST_SCRIPT_DIALOG");
  o.endpoints = env("SONVEX_TEST_ENDPOINTS");
  o.drop_page_ready = env("SONVEX_TEST_DROP_PAGE_READY");
#endif
  return o;
}

// Asks every installed plugin's update address; the list is kept on the host for
// the plugins page.
std::expected<std::size_t, std::string> check_plugin_updates(
    sonvex_core::plugins::PluginHost& host) {
  auto found = sonvex_core::plugins::install::check_updates(host);
  if (!found) return std::unexpected(found.error());
  return found->size();
}

// A later launch asked for the window: a hidden one comes back through its page (which
// undoes its leaving animation), a minimised or covered one is raised here.
void bring_forward(sonvex::shell::GtkShell& shell) {
  sonvex_log::get("sonvex::app")->info("another launch asked for the window");
  auto main = shell.find("main");
  if (!main) return;
  if (!main->is_visible()) {
    (void)shell.emit_to("main", "main-window-activate", "null");
    return;
  }
  (void)main->unminimize();
  (void)main->set_focus();
}

struct Program {
  std::shared_ptr<sonvex::shell::GtkShell> shell;
};

gboolean on_signal(gpointer data) {
  auto* program = static_cast<Program*>(data);
  sonvex_log::get("sonvex::app")->info("signal received, exiting");
  program->shell->exit_through_command();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments ("--minimized" from the autostart entry) change nothing here;
  // the page decides whether the main window starts hidden.
  int gtk_argc = 1;
  char** gtk_argv = argv;
  (void)argc;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fputs("error: cannot open the display\n", stderr);
    return 1;
  }
  sonvex::shell::mark_main_thread();
  const auto instance = sonvex::shell::claim_instance();
  if (instance.role == sonvex::shell::InstanceRole::Forwarded) {
    std::fprintf(instance.exit_code == 0 ? stdout : stderr, "%s\n", instance.message.c_str());
    return instance.exit_code;
  }
  auto options = read_options();
  sonvex::shell::install_program_log(options.log_dir);
  if (instance.role == sonvex::shell::InstanceRole::Unguarded) {
    sonvex_log::get("sonvex::app")->warn("{}", instance.message);
  }

  sonvex_core::runtime::Runtime runtime;
  Program program;
  program.shell = std::make_shared<sonvex::shell::GtkShell>(runtime, options);

  sonvex::app::WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Sonvex";
  main_window.width = 800;
  main_window.height = 600;
  main_window.decorations = false;
  main_window.shadow = false;
  main_window.transparent = true;
  if (auto built = program.shell->build(main_window, true); !built) {
    std::fprintf(stderr, "error: building the application failed: %s\n", built.error().c_str());
    return 1;
  }
  sonvex::shell::setup(program.shell, check_plugin_updates);
  sonvex::shell::set_instance_activation([shell = program.shell] { bring_forward(*shell); });
  g_unix_signal_add(SIGINT, on_signal, &program);
  g_unix_signal_add(SIGTERM, on_signal, &program);
#ifdef SONVEX_TEST_HOOKS
  if (auto hook = env("SONVEX_TEST_HOOK"); hook && !hook->empty()) {
    sonvex::shell::start_test_hook(program.shell, *hook);
  }
#endif

  int code = program.shell->run();
  // The process ends without unwinding: what waits for the disk is written first.
  sonvex::commands::settings::finish_saves();
  if (auto state = program.shell->server_state()) state->shutdown_output();
  sonvex_log::flush_all();
  sonvex_core::terminal::end_process(code);
}
