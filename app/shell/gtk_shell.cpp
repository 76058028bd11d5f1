/*
 * Keeps the table of open windows and carries requests from pages and other threads to them, to
 * the tray, and to the system's dialogs and opener. One mutex guards the windows, server state,
 * tray and exit code; it is held only for short reads and updates, and windows are called through
 * copied pointers after it is released. Calls from other threads reach GTK through call_on_main
 * when a result is needed and through post_to_main when it is not. A page's command leaves through
 * invoke and its answer returns through reply. exit stores the code that run returns once the main
 * loop ends.
 */
#include "app/shell/gtk_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "app/commands/dispatch.hpp"
#include "app/commands/event_sink.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_window.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/platform/cloexec.hpp"
#include "sonvex-core/platform/url_opener.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

const auto& logger() {
  // Created on first use, so it does not depend on the initialisation order of other globals.
  static auto l = sonvex_log::get("sonvex::app");
  return l;
}

// sonvex://app/{path}: the embedded file, or 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (is_app_url(uri)) {
    path = uri.substr(kAppOrigin.size());
    if (auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
  }
  auto decoded = percent_decode(path);
  // A foreign address or a malformed escape ends as no asset, and so as the 404 below; the address
  // is tested again because its path was left empty.
  auto asset = decoded && is_app_url(uri) ? find_asset(*decoded) : std::nullopt;
  // The stream borrows the bytes and frees nothing (the last argument is null), so an asset's
  // bytes have to outlive the response.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset ? asset->bytes.data() : nullptr, asset ? gssize(asset->bytes.size()) : 0, nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset ? gint64(asset->bytes.size()) : 0);
  if (asset) {
    webkit_uri_scheme_response_set_content_type(response,
                                                std::string(mime_type(asset->path)).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  // The request takes its own references, so the two created here are released right after.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// WebKit starts its processes with every descriptor that lacks close-on-exec, so
// this also covers what libraries opened without it.
void mark_before_launch(const char* what) {
  if (int marked = sonvex_core::platform::mark_all_cloexec(); marked > 0) {
    logger()->debug("{} descriptor(s) marked close-on-exec before {}", marked, what);
  }
}

void on_web_process_starting(WebKitWebContext*, gpointer) {
  mark_before_launch("a web process starts");
}

// Builds the one web context that build passes to each window, with storage and cache kept apart
// under data_dir.
WebKitWebContext* make_context(const ShellOptions& options) {
  auto data = (options.data_dir / "webkit").string();
  auto cache = (options.data_dir / "webkit-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager from here on.
  g_object_unref(manager);
  // The pages are the program's own, served from memory: no page or resource caches,
  // so that what a closed window used goes with it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be in place before a window loads a page, since serve_asset is what answers the
  // program's addresses.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_asset,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  // Emitted right before each web process is launched.
  g_signal_connect(context, "initialize-web-process-extensions",
                   G_CALLBACK(on_web_process_starting), nullptr);
  return context;
}

}  // namespace

// make_context reads the options_ member, not the moved-from parameter, so options_ must stay
// declared before context_.
GtkShell::GtkShell(sonvex_core::runtime::Runtime& runtime, ShellOptions options)
    : runtime_(runtime), options_(std::move(options)), context_(make_context(options_)) {}

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
}

// Measured on the steady clock, so setting the system time does not change it.
long GtkShell::uptime_ms() const {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started_)
                  .count());
}

// Blocks in the main loop. A loop that ended without exit() having stored a code yields 0.
int GtkShell::run() {
  gtk_main();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

// The first state stays; later calls leave it in place. The meters are noted after the lock is
// released, because that call takes the same non-recursive mutex.
void GtkShell::set_server_state(std::shared_ptr<sonvex_core::server::ServerState> state) {
  {
    std::lock_guard lock(mutex_);
    if (!state_) state_ = std::move(state);
  }
  note_meters_wanted();
}

// Recomputed from all windows each time instead of counted, so a repeated or extra call does no
// harm. Before the server state is set it does nothing; set_server_state catches up.
void GtkShell::note_meters_wanted() {
  auto state = server_state();
  if (!state) return;
  const auto all = windows();
  state->set_level_streaming(
      std::any_of(all.begin(), all.end(), [](const auto& w) { return w->meters_wanted(); }));
}

std::shared_ptr<sonvex_core::server::ServerState> GtkShell::server_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void GtkShell::set_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
}

std::shared_ptr<Tray> GtkShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

// The map's transparent comparator accepts the string_view without building a string. The returned
// pointer keeps the window alive even if forget removes it meanwhile.
std::shared_ptr<WebWindow> GtkShell::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A snapshot in label order, so callers can work through it without holding the lock while windows
// come and go.
std::vector<std::shared_ptr<WebWindow>> GtkShell::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WebWindow>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

// An unknown label is ignored. The window is moved out of the map first, so that if this was the
// last reference its destructor runs without the mutex and may call back into the shell.
void GtkShell::forget(const std::string& label) {
  std::shared_ptr<WebWindow> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      dropped = std::move(it->second);
      windows_.erase(it);
    }
  }
  // A window destroyed while it counted as shown counts no more.
  if (dropped && dropped->meters_wanted()) note_meters_wanted();
}

std::shared_ptr<app::ShellWindow> GtkShell::window(std::string_view label) { return find(label); }

// The label check and the insert lock separately, with the window created in between; keeping
// builds on the main thread is what stops two threads from passing the check with one label.
std::expected<std::shared_ptr<WebWindow>, std::string> GtkShell::build(
    const app::WindowSettings& settings, bool visible) {
  if (find(settings.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", settings.label));
  }
  mark_before_launch("a window is built");
  auto w = WebWindow::create(*this, context_, settings, visible);
  std::lock_guard lock(mutex_);
  windows_.emplace(settings.label, w);
  return w;
}

// Capturing by reference works because call_on_main returns only with the result, so settings
// outlives the work.
std::expected<std::shared_ptr<app::ShellWindow>, std::string> GtkShell::build_window(
    const app::WindowSettings& settings) {
  return call_on_main([&]() -> std::expected<std::shared_ptr<app::ShellWindow>, std::string> {
    auto built = build(settings, true);
    if (!built) return std::unexpected(built.error());
    return std::shared_ptr<app::ShellWindow>(*built);
  });
}

namespace {

// Names outside the event alphabet never reach a page.
std::expected<void, std::string> check_event_name(std::string_view event) {
  if (events::is_valid_event_name(event)) return {};
  logger()->warn("refused to send an event with the invalid name \"{}\"", event);
  return std::unexpected(fmt::format("invalid event name \"{}\"", event));
}

}  // namespace

// The name is checked once, before any window is touched. Each window gets its own copy of the
// payload; with no windows open this still succeeds.
std::expected<void, std::string> GtkShell::emit(std::string_view event, std::string payload) {
  if (auto named = check_event_name(event); !named) return named;
  for (const auto& w : windows()) w->queue_event(event, payload);
  return {};
}

// Unlike emit, a missing window is an error here, and the payload can be moved as there is a
// single receiver.
std::expected<void, std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                                   std::string payload) {
  if (auto named = check_event_name(event); !named) return named;
  auto w = find(label);
  if (!w) return std::unexpected(fmt::format("window {} not found", label));
  w->queue_event(event, std::move(payload));
  return {};
}

void GtkShell::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  if (options_.opener_log) {
    std::ofstream log(*options_.opener_log, std::ios::app);
    log << url << '\n';
    return {};
  }
  return sonvex_core::platform::open_url(url);
}

std::expected<void, std::string> GtkShell::open_path(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (char c : path.string()) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", u);
    }
  }
  return open_url(uri);
}

// Returns at once; done runs later on the main thread, with no path when the user cancels.
void GtkShell::save_dialog(std::string suggested_name,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  post_to_main([this, name = std::move(suggested_name), done = std::move(done)] {
    if (options_.file_dialog) {
      done(options_.file_dialog->empty()
               ? std::nullopt
               : std::optional<std::filesystem::path>(*options_.file_dialog));
      return;
    }
    auto main = find("main");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Save", main && main->gtk_window() ? GTK_WINDOW(main->gtk_window()) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    std::optional<std::filesystem::path> chosen;
    // Runs a nested main loop until the user answers, so other events are still handled before
    // this returns.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      if (file) chosen = file;
      g_free(file);
    }
    g_object_unref(chooser);
    done(chosen);
  });
}

// Runs on the calling thread without posting, so the caller must already be on the main thread;
// done is called before this returns.
void GtkShell::open_dialog(const std::string& filters_json,
                           std::function<void(std::optional<std::string>)> done) {
  if (options_.file_dialog) {
    done(options_.file_dialog->empty() ? std::nullopt : options_.file_dialog);
    return;
  }
  auto main = find("main");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Open", main && main->gtk_window() ? GTK_WINDOW(main->gtk_window()) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  // With exceptions off, text that is not JSON gives a discarded value, which is no array, so the
  // dialog opens without filters.
  auto filters = nlohmann::json::parse(filters_json, nullptr, false);
  if (filters.is_array()) {
    for (const auto& f : filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const auto& e : *ext) {
          // An extension such as "wav" becomes the pattern "*.wav".
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (file) chosen = file;
    g_free(file);
  }
  g_object_unref(chooser);
  done(chosen);
}

// The tray pointer is copied first, which keeps the tray alive while the main thread does the
// work.
std::expected<void, std::string> GtkShell::set_tray_strings(const app::TrayMenuStrings& strings) {
  auto t = tray();
  if (!t) return std::unexpected(std::string("the tray is not ready"));
  return call_on_main([&] { return t->set_strings(strings); });
}

std::expected<void, std::string> GtkShell::set_tray_state(const app::TrayState& state) {
  auto t = tray();
  if (!t) return std::unexpected(std::string("the tray is not ready"));
  return call_on_main([&] { return t->set_state(state); });
}

// The callback holds self so the shell lives until the answer comes. A successful answer needs
// nothing more here; a failed one, or a command that was not taken, falls back to a direct exit
// with code 0.
void GtkShell::exit_through_command() {
  auto self = shared_from_this();
  bool taken = app::invoke_handler(
      runtime_, {"exit_app", std::string("{}"), "main", self, [self](app::Answer answer) {
                   // Without a server state there is nothing
                   // to stop.
                   if (!answer) self->exit(0);
                 }});
  if (!taken) exit(0);
}

// The first code wins: after exit(1), a later exit(0) changes nothing and no second quit is
// posted. The code is stored before the quit, so run finds it.
void GtkShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_code_ = code;
  }
  post_to_main([] { gtk_main_quit(); });
}

void GtkShell::invoke(const std::shared_ptr<WebWindow>& from, std::string name, std::string args,
                      std::function<void(std::string)> reply) {
  // Captures reply by copy, because the original is still needed below if no handler takes the
  // command.
  auto on_answer = [reply](app::Answer answer) {
    reply(answer ? bridge_reply_value(*answer) : bridge_reply_error(answer.error()));
  };
  // Copied before name is moved into the request, for the error text.
  std::string command = name;
  bool taken = app::invoke_handler(
      runtime_, {std::move(name), std::move(args), from->label(), shared_from_this(), on_answer});
  if (!taken) reply(bridge_reply_error(app::command_not_found(command)));
}

}  // namespace sonvex::shell
