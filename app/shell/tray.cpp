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

struct ItemData {
  Tray* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->tray->on_menu_event(item->id);
}

void drop_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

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

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
}

std::expected<void, std::string> Tray::create(const std::filesystem::path& icon_dir,
                                              const std::string& icon_name) {
  if (!std::filesystem::exists(icon_dir / (icon_name + ".svg"))) {
    return std::unexpected(std::string("asset not found: default window icon"));
  }
  indicator_ = app_indicator_new_with_path(
      kTrayId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator_) return std::unexpected(std::string("cannot create the tray indicator"));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return refresh();
}

std::expected<void, std::string> Tray::refresh() {
  if (!indicator_) return {};
  auto strings = context_.strings();
  auto state = context_.state();
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& entry : tray_entries(strings, state)) {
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
  if (auto sent = app_.emit("tray-action", fmt::format("\"{}\"", id)); !sent) {
    logger()->error("failed to forward tray action {}: {}", id, sent.error());
  }
}

}  // namespace sonvex::shell
