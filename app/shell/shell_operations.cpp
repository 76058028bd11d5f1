// The shell's own operations that pages call through the bridge ("shell" kind):
// the calling window's state and size, the file dialog, the opener, notifications,
// the autostart entry, the clipboard, the credential store, whether a tray host
// shows the icon and the page's ready mark.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/shell/autostart.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/credential_store.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_window.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/platform/notifications.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

using Reply = std::function<void(std::string)>;

const auto& logger() {
  static auto l = sonvex_log::get("sonvex::app");
  return l;
}

// Both members must be present and be numbers, or the result is empty; half a size is never passed
// on. Fractions are cut towards zero: {"width": 800.6, "height": 600} gives 800 by 600.
std::optional<std::pair<int, int>> size_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto w = value.find("width"), h = value.find("height");
  if (w == value.end() || h == value.end() || !w->is_number() || !h->is_number()) {
    return std::nullopt;
  }
  return std::pair{int(w->get<double>()), int(h->get<double>())};
}

// A missing key and a value that is not a string both give an empty text, so a branch that needs a
// real value has to check for empty itself, as the credential branch does with its key.
std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reply carries JSON text, so an operation without a result answers with the literal null.
void answer(const Reply& reply, const std::expected<void, std::string>& done) {
  reply(done ? bridge_reply_value("null") : bridge_reply_error(done.error()));
}

void answer_bool(const Reply& reply, bool value) {
  reply(bridge_reply_value(value ? "true" : "false"));
}

}  // namespace

// Compares the name with one operation after another and leaves at the first match. Each branch
// must use reply once: the file dialog and the credential store get a copy in their callback and
// answer when they are done, the others answer before returning. A new branch that does neither
// would leave the page's call unanswered.
void GtkShell::shell_operation(const std::shared_ptr<WebWindow>& from, const std::string& name,
                               const std::string& args_text, Reply reply) {
  // Parsing is told not to throw: broken text gives a discarded value, which is no object and so
  // becomes {}, as an array or a number does. The lookups below need an object.
  auto args = nlohmann::json::parse(args_text, nullptr, false);
  if (!args.is_object()) args = nlohmann::json::object();
  WebWindow& w = *from;
  if (name == "window_is_minimized") return answer_bool(reply, w.is_minimized());
  if (name == "window_is_visible") return answer_bool(reply, w.is_visible());
  if (name == "window_is_focused") return answer_bool(reply, w.is_focused());
  if (name == "tray_is_available") {
    auto shown_by = tray();
    return answer_bool(reply, shown_by && shown_by->host_available());
  }
  if (name == "window_hide") return answer(reply, w.hide());
  if (name == "window_destroy") {
    // The answer goes out before the close, while the page that waits for it still has its window.
    reply(bridge_reply_value("null"));
    w.close();
    return;
  }
  if (name == "window_start_dragging") return answer(reply, w.start_move());
  if (name == "window_set_size") {
    auto size = size_of(args);
    if (!size) return reply(bridge_reply_error("window_set_size: width and height are required"));
    w.set_size(size->first, size->second);
    return reply(bridge_reply_value("null"));
  }
  if (name == "window_set_min_size" || name == "window_set_max_size") {
    // Here the numbers sit one level down, under "size", unlike in window_set_size. A missing,
    // null or incomplete size is no error: the setter receives an empty optional.
    auto size = size_of(args.value("size", nlohmann::json()));
    if (name == "window_set_min_size") {
      w.set_min_size(size);
    } else {
      w.set_max_size(size);
    }
    return reply(bridge_reply_value("null"));
  }
  if (name == "dialog_open") {
    open_dialog(args.value("filters", nlohmann::json::array()).dump(),
                [reply](std::optional<std::string> path) {
                  reply(bridge_reply_value(path ? nlohmann::json(*path).dump() : "null"));
                });
    return;
  }
  if (name == "opener_open_url") {
    auto opened = open_url(text_arg(args, "url"));
    if (!opened) return reply(bridge_reply_error(fmt::format("open_url: {}", opened.error())));
    return reply(bridge_reply_value("null"));
  }
  if (name == "notification_is_permission_granted") return answer_bool(reply, true);
  // The value is JSON text, so the string needs its own quotes inside the literal.
  if (name == "notification_request_permission") return reply(bridge_reply_value("\"granted\""));
  if (name == "notification_send") {
    auto shown =
        sonvex_core::platform::show_notification(text_arg(args, "title"), text_arg(args, "body"));
    if (!shown) return reply(bridge_reply_error(fmt::format("notify: {}", shown.error())));
    return reply(bridge_reply_value("null"));
  }
  if (name == "autostart_is_enabled") return answer_bool(reply, autostart_enabled(autostart_dir()));
  if (name == "autostart_enable") {
    return answer(reply, enable_autostart(autostart_dir(), options_.executable));
  }
  if (name == "autostart_disable") return answer(reply, disable_autostart(autostart_dir()));
  if (name == "clipboard_write_text") {
    const std::string text = text_arg(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    return reply(bridge_reply_value("null"));
  }
  if (name == "credentials_get" || name == "credentials_set") {
    const std::string key = text_arg(args, "key");
    if (key.empty()) return reply(bridge_reply_error(fmt::format("{}: a key is required", name)));
    // Made on the first credential call that has a key and then kept in the shell, so calls from
    // different windows share one store.
    if (!credentials_) {
      credentials_ = std::make_shared<CredentialStore>(make_secret_service_backend());
    }
    if (name == "credentials_get") {
      credentials_->get(key, [reply](std::optional<std::string> value) {
        // A missing value goes out as null and an empty one as "", so the page can tell them
        // apart. The replace handler puts U+FFFD in place of invalid UTF-8, where dump would
        // otherwise throw inside this callback.
        reply(bridge_reply_value(value
                                     ? nlohmann::json(*value).dump(
                                           -1, ' ', false, nlohmann::json::error_handler_t::replace)
                                     : "null"));
      });
    } else {
      credentials_->set(key, text_arg(args, "value"),
                        [reply] { reply(bridge_reply_value("null")); });
    }
    return;
  }
  if (name == "page_ready") {
    // The page still gets a normal answer, but its view and ready time are not stored and
    // page_painted is not called.
    if (options_.drop_page_ready == w.label()) {
      // A page that never reports, as far as the window can tell.
      logger()->info("page ready of window {} dropped", w.label());
      return reply(bridge_reply_value("null"));
    }
    // View and time are stored before page_painted runs, so whatever it sets off finds them filled
    // in.
    w.ready_view = text_arg(args, "view");
    w.ready_ms = uptime_ms();
    logger()->info("page ready: {} ({} ms)", w.label(), w.ready_ms.load());
    w.page_painted();
    return reply(bridge_reply_value("null"));
  }
  reply(bridge_reply_error(fmt::format("unknown shell operation {}", name)));
}

}  // namespace sonvex::shell
