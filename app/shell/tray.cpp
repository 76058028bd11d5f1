/*
 * Puts an icon with a menu on the desktop panel and follows whether a host on the session bus can
 * show it. A click travels from on_activate to on_menu_event and on to the page as a tray-action
 * event. New strings or state are stored in the context first, and refresh then builds the whole
 * menu again from there. Until create has made the indicator, refresh does nothing and reports
 * success. After Exit the page has a time limit, and when it runs out exit_anyway_ is called.
 */
#include "app/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/commands/event_sink.hpp"
#include "app/shell/tray_menu.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

const auto& logger() {
  static auto l = sonvex_log::get("tray");
  return l;
}

// One for each clickable item, allocated in refresh and freed by drop_item when the signal handler
// goes. The tray is not owned, so it must outlive the menu's clicks.
struct ItemData {
  Tray* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->tray->on_menu_event(item->id);
}

void drop_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Asked once at start so the first page sees the answer; the watch follows changes.
bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Waits at most 5 seconds. An error or a timeout counts as no host, just as a missing bus does.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Tray*>(data)->set_host_available(true);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Tray*>(data)->set_host_available(false);
}

}  // namespace

// Returns a copy, so the caller can use it without the lock. Strings and state have separate
// locks: each is whole in itself, but the two may come from different moments.
app::TrayMenuStrings TrayContext::strings() const {
  std::lock_guard lock(strings_mutex_);
  return strings_;
}
app::TrayState TrayContext::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}
void TrayContext::set_strings(app::TrayMenuStrings strings) {
  std::lock_guard lock(strings_mutex_);
  strings_ = std::move(strings);
}
void TrayContext::set_state(app::TrayState state) {
  std::lock_guard lock(state_mutex_);
  state_ = state;
}

// The timer and the name watch both hold this object as a plain pointer, so they are removed
// before it goes. An id of 0 means that there is nothing to remove.
Tray::~Tray() {
  if (exit_timer_ != 0) g_source_remove(exit_timer_);
  if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
  if (indicator_) g_object_unref(indicator_);
}

std::expected<void, std::string> Tray::create(const std::filesystem::path& icon_dir,
                                              const std::string& icon_name) {
  // The indicator is given only a name and a folder and reports no error for a missing picture, so
  // the file is checked here.
  if (!std::filesystem::exists(icon_dir / (icon_name + ".svg"))) {
    return std::unexpected(std::string("asset not found: default window icon"));
  }
  indicator_ = app_indicator_new_with_path(
      kTrayId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator_) return std::unexpected(std::string("cannot create the tray indicator"));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  host_available_ = watcher_present();
  if (!host_available_) logger()->warn("no tray host on the session bus; closing minimises");
  host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return refresh();
}

void Tray::set_host_available(bool available) {
  // The watch also reports the state it finds when it starts. If that agrees with what
  // watcher_present said, nothing has changed and no event is sent.
  if (available == host_available_) return;
  host_available_ = available;
  logger()->info(available ? "tray host appeared" : "tray host went away; closing minimises");
  if (auto sent = app_.emit("tray-host-changed", available ? "true" : "false"); !sent) {
    logger()->warn("failed to emit tray-host-changed: {}", sent.error());
  }
}

std::expected<void, std::string> Tray::refresh() {
  if (!indicator_) return {};
  auto strings = context_.strings();
  auto state = context_.state();
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& entry : tray_entries(strings, state)) {
    // An entry with an empty id is a separator. It gets no handler and is passed over for the
    // middle click, which goes to the first entry with an id.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.id.empty()) {
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData{this, entry.id},
                            drop_item, GConnectFlags(0));
      if (!first) first = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // The indicator takes its own reference and lets go of the previous menu, whose items then free
  // their ItemData.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // A middle click stands for the double click: "show".
  app_indicator_set_secondary_activate_target(indicator_, first);
  app_indicator_set_title(indicator_, strings.tooltip.c_str());
  ++rebuilds_;
  return {};
}

std::expected<void, std::string> Tray::set_strings(app::TrayMenuStrings strings) {
  context_.set_strings(std::move(strings));
  return refresh();
}

std::expected<void, std::string> Tray::set_state(app::TrayState state) {
  context_.set_state(state);
  return refresh();
}

void Tray::on_menu_event(const std::string& id) {
  logger()->info("menu event: {}", id);
  if (!is_tray_action(id)) {
    logger()->debug("unknown menu id: {}", id);
    return;
  }
  // The payload has to be JSON, so the id is wrapped in quotes: exit is sent as "exit".
  if (auto sent = app_.emit("tray-action", fmt::format("\"{}\"", id)); !sent) {
    logger()->error("failed to forward tray action {}: {}", id, sent.error());
  }
  // The limit also starts when the emit failed, as the page then knows nothing of the click.
  // Another click on Exit while the timer runs does not start the time anew.
  if (id == "exit" && exit_anyway_ && exit_timer_ == 0) {
    exit_timer_ = g_timeout_add(guint(exit_deadline_.count()), on_exit_deadline, this);
  }
}

int Tray::on_exit_deadline(void* data) {
  auto* tray = static_cast<Tray*>(data);
  // Cleared before exit_anyway_ runs: this source ends with the callback, so if that call destroys
  // the tray, the destructor must not try to remove it as well.
  tray->exit_timer_ = 0;
  logger()->warn("the page did not end the program within {} ms of Exit; exiting",
                 tray->exit_deadline_.count());
  tray->exit_anyway_();
  return G_SOURCE_REMOVE;
}

}  // namespace sonvex::shell
