/*
 * Builds a GTK window around one WebKit view and carries traffic between its page and the shell.
 * Page messages enter through on_message and handle_message, which checks the token, passes the
 * work on and replies on the main thread. In the other direction queue_event stores events, and
 * deliver_events turns them into one script, leaving out meter events nobody would see. Showing
 * waits for the first paint: create, show, hide, page_painted and the deadline handler share
 * show_pending_ and show_deadline_. Destruction nulls window_ and view_, and later requests test
 * for that before touching GTK.
 */
#include "app/shell/web_window.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/bridge.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/rendering.hpp"
#include "app/shell/window_icon.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

const auto& logger() {
  static auto l = sonvex_log::get("sonvex::app");
  return l;
}

// The longest a window waits for its page's first frame before it is shown anyway.
constexpr unsigned kShowDeadlineMs = 8000;
// 1000 / 400 gives two and a half levels a second; create puts this in place of the pacer's usual
// 200 ms when there is no render node.
constexpr auto kSoftwareLevelInterval = std::chrono::milliseconds(400);

// The common error for requests that reach the main thread after on_destroy has cleared window_.
std::expected<void, std::string> gone(const std::string& label) {
  return std::unexpected(fmt::format("window {} was destroyed", label));
}

}  // namespace

// The GTK and WebKit signal handlers, with access to the window's inside.
struct WebWindowSignals {
  // The handlers get a raw pointer that holds no reference, so one that may drop the last
  // reference, as on_destroy may, has to take its own first.
  static WebWindow* self(gpointer data) { return static_cast<WebWindow*>(data); }

  // TRUE stops GTK from destroying the window, so for these two labels nothing closes until the
  // page acts on the event. A window with another label gets FALSE: GTK destroys it, and
  // on_destroy does the cleanup.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = self(data);
    if (w->label_ == "main" || w->label_ == "settings") {
      // The page decides what closing means (hide to the tray, or destroy).
      w->queue_event("shell:close-requested", "null");
      return TRUE;
    }
    return FALSE;
  }

  // Order matters here: the timers go first because they hold a raw pointer to the window, then
  // the pointers are cleared, then the shell forgets the label, and the callbacks run last, when
  // every request already sees the window as gone. The destroyed_ flag makes a repeated signal
  // harmless.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = self(data);
    if (w->destroyed_) return;
    w->destroyed_ = true;
    // The shell may hold the last reference and drop it in forget; without this one, label_ and
    // the rest of the object could vanish in the middle of the handler.
    auto keep = w->shared_from_this();
    auto callbacks = std::move(w->on_destroyed_);
    if (w->show_deadline_) g_source_remove(w->show_deadline_);
    w->show_deadline_ = 0;
    if (w->level_timer_) g_source_remove(w->level_timer_);
    w->level_timer_ = 0;
    w->show_pending_ = false;
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->shell_.forget(w->label_);
    for (auto& fn : callbacks) fn();
  }

  // Serves both focus-in-event and focus-out-event; event->in tells them apart.
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* w = self(data);
    w->focused_ = event->in != 0;
    w->queue_event("shell:focus-changed",
                   w->focused_ ? R"({"focused":true})" : R"({"focused":false})");
    return FALSE;
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = self(data);
    // Only the first mapping is recorded; hiding and showing the window later leaves the start-up
    // time as it was.
    if (w->mapped_ms < 0) w->mapped_ms = w->shell_.uptime_ms();
    w->note_meters_wanted();
    return FALSE;
  }

  static gboolean on_level_due(gpointer data) {
    auto* w = self(data);
    // Cleared before delivering, because deliver_events may hold back another level and
    // pace_levels starts a timer only when this is 0. A stale id would stop all later timers.
    w->level_timer_ = 0;
    w->deliver_events();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_show_deadline(gpointer data) {
    auto* w = self(data);
    // The source is running now and ends with G_SOURCE_REMOVE; zeroing its id keeps reveal from
    // removing it a second time.
    w->show_deadline_ = 0;
    if (w->show_pending_) {
      logger()->info("window {} shown before its page painted", w->label_);
      w->reveal();
    }
    return G_SOURCE_REMOVE;
  }

  // The window would keep its last frame and answer no click: the page is loaded again
  // in a new process and takes its state from the server as at start.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = self(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "went over its memory limit"
                          : "was ended";
    // The budget is three reloads a minute, so a page that crashes as soon as it loads does not
    // restart for ever: once it is used up, the window stays as it is and the error is logged.
    if (!w->reloads_.take(ReloadBudget::Clock::now())) {
      logger()->error(
          "the web process of window {} {}; not reloading it again ({} reloads a minute)",
          w->label_, why, w->reloads_.reloads());
      return;
    }
    logger()->warn("the web process of window {} {}; reloading the page", w->label_, why);
    webkit_web_view_reload(view);
  }

  // The event carries the complete new state, so minimized_ is computed afresh each time; minimize
  // and unminimize leave it alone and rely on this handler.
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = self(data);
    w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->note_meters_wanted();
    return FALSE;
  }

  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    self(data)->note_meters_wanted();
    return FALSE;
  }

  static void on_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = self(data);
    std::string text;
    // A value that is not a string goes on as empty text instead of being dropped, so its reply
    // object still reaches handle_message.
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    w->handle_message(text, reply, jsc_value_get_context(value));
  }

  // Responses are left to WebKit's default. The other two decision types are both navigation
  // decisions, which is what makes the cast below valid.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    auto* request = webkit_navigation_action_get_request(action);
    std::string uri =
        webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool modified = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A plain navigation within the app, or to the two blank addresses, is the only kind that
    // loads in the view. A Ctrl+click on an app link fails this test through modified and is
    // ignored below, so it cannot replace the page.
    if (!new_window && !modified &&
        (is_app_url(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Only a new-window request or a Ctrl or Shift click on a link gets to the opener. A plain
    // click on an outside address does neither: it is ignored, and the page stays where it is.
    if ((new_window || (link && modified)) && goes_to_opener(uri)) {
      opener(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Shared by all windows and set by the first create before it connects any signal, so the
  // handlers call it without testing it.
  static inline std::function<void(const std::string&)> opener;

  // No page opens another web view; an address for the opener goes there instead.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && goes_to_opener(uri)) opener(uri);
    return nullptr;
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = self(data);
    const auto& mode = w->shell_.options().script_dialog;
    // With no mode set, FALSE lets WebKit show its dialog and wait for the user. With a mode set,
    // the dialog is answered here and TRUE keeps it off the screen; a mode other than "accept"
    // dismisses.
    if (!mode) return FALSE;  // WebKit's own dialog
    const bool accept = *mode == "accept";
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        logger()->info("alert: {}", webkit_script_dialog_get_message(dialog));
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        logger()->info("confirm: {} ({})", webkit_script_dialog_get_message(dialog),
                       accept ? "accepted" : "dismissed");
        webkit_script_dialog_confirm_set_confirmed(dialog, accept);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        webkit_script_dialog_prompt_set_text(dialog, accept ? "" : nullptr);
        break;
    }
    return TRUE;
  }

  // The first motion sends "enter" and then "over", later ones only "over", with dragging_over_
  // remembering which it is. TRUE together with the drag status tells GTK that the window takes
  // drops.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                                 gpointer data) {
    auto* w = self(data);
    if (!w->dragging_over_) {
      w->dragging_over_ = true;
      w->queue_event("shell:drag-drop", R"({"type":"enter"})");
    }
    w->queue_event("shell:drag-drop", R"({"type":"over"})");
    gdk_drag_status(drag, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK also emits drag-leave just before drag-drop, so a page sees enter, over, leave and then
  // drop for a completed drag. The flag drops a leave that had no enter.
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = self(data);
    if (!w->dragging_over_) return;
    w->dragging_over_ = false;
    w->queue_event("shell:drag-drop", R"({"type":"leave"})");
  }

  // A drop brings no data with it: this asks for the URI list, and on_drag_data receives it later.
  // The drag is therefore finished there and not here.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                               gpointer) {
    gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer user) {
    auto* w = self(user);
    // A failed transfer gives no bytes or a negative length; both become an empty list, and the
    // page still gets its "drop" event.
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    std::string list = bytes && length > 0
                           ? std::string(reinterpret_cast<const char*>(bytes), std::size_t(length))
                           : std::string();
    nlohmann::json payload = {{"type", "drop"}, {"paths", dropped_paths(list)}};
    w->dragging_over_ = false;
    w->queue_event("shell:drag-drop", payload.dump());
    // Ends the drag for its source; the FALSE says that the source must not delete the files, as
    // they were copied and not moved.
    gtk_drag_finish(drag, TRUE, FALSE, time);
  }
};

// Each window gets its own token, which create puts into the page's script and handle_message
// expects back with every message.
WebWindow::WebWindow(GtkShell& shell, std::string label)
    : shell_(shell), label_(std::move(label)), token_(new_bridge_token()) {}

// Both timers call back with a raw pointer to this object, so neither may outlive it. After
// on_destroy the ids are already 0.
WebWindow::~WebWindow() {
  if (show_deadline_) g_source_remove(show_deadline_);
  if (level_timer_) g_source_remove(level_timer_);
}

std::shared_ptr<WebWindow> WebWindow::create(GtkShell& shell, WebKitWebContext* context,
                                             const app::WindowSettings& settings, bool visible) {
  if (!WebWindowSignals::opener) {
    // Captures the shell by reference for the life of the process, so the shell has to outlive
    // every window that can still call the opener.
    WebWindowSignals::opener = [&shell](const std::string& url) {
      if (auto opened = shell.open_url(url); !opened) {
        logger()->warn("open_url: {}", opened.error());
      }
    };
  }
  // The constructor is private, which rules out make_shared; the object still has to be in a
  // shared_ptr because the handlers use shared_from_this and weak_from_this.
  std::shared_ptr<WebWindow> w(new WebWindow(shell, settings.label));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_default_size(GTK_WINDOW(window), int(settings.width), int(settings.height));
  // Without a compositor a transparent window shows black where the page leaves it
  // clear: such a screen gets opaque windows, and the page draws them square.
  GdkScreen* screen = gtk_widget_get_screen(window);
  const bool composited = gdk_screen_is_composited(screen) != FALSE;
  const bool transparent = settings.transparent && composited;
  if (transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (GdkPixbuf* icon = window_icon()) gtk_window_set_icon(GTK_WINDOW(window), icon);
  // The settings window belongs to the main window: it stays above it, is not a
  // task of its own, and opens centred on it.
  if (auto owner = settings.label == "settings" ? shell.find("main") : nullptr;
      owner && !owner->destroyed() && owner->gtk_window()) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(owner->gtk_window()));
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  // A minimum applies only when both sides are positive. For the main window it is then
  // overridden: settings of 1000 by 700 make minimum and maximum both 1000 by 700, so the user
  // cannot resize it.
  if (settings.min_width > 0 && settings.min_height > 0) {
    w->min_size_ = std::pair{int(settings.min_width), int(settings.min_height)};
  }
  if (settings.label == "main") {
    // The main window keeps one size; the page changes it with setFixedWindowSize.
    w->min_size_ = w->max_size_ = std::pair{int(settings.width), int(settings.height)};
  }
  w->apply_hints();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script carries the token and runs at document start, before the page's own scripts can
  // need the bridge. It goes into the top frame only; frames inside the page do not receive it.
  auto script = bridge_script(settings.label, w->token_, shell.options().endpoints, composited);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
  // The part after the two colons has to equal the name in kBridgeHandler, or the messages never
  // arrive here.
  g_signal_connect(content, "script-message-with-reply-received::sonvex",
                   G_CALLBACK(WebWindowSignals::on_message), w.get());

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  // Looked up once and kept for every later window of the process.
  static const bool gpu = has_render_node();
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Each level the ring draws costs a software repaint in both processes and keeps
    // the display refresh ticking: two and a half a second cost a core's 2 % less
    // than five.
    w->level_pacer_ = LevelPacer(kSoftwareLevelInterval);
  }
  // window.open reaches the new-window policy (and so the opener); no view is made.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  // Every window has a web process of its own: a page's memory goes back only with its
  // process (a page closed in a shared one leaves most of what it used behind, and each
  // opening of the settings window would add to the main window's process).
  WebKitWebView* related = nullptr;
  auto* view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                             content, "settings", web_settings, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                             content, "settings", web_settings, nullptr));
  // The view holds its own references to both objects, so the ones from their creation are given
  // back here.
  g_object_unref(web_settings);
  g_object_unref(content);
  w->view_ = view;
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Connected after window_ and view_ are set, which it reads, and before the load starts, so that
  // the first navigation already passes through on_policy.
  connect_signals(w.get());
  webkit_web_view_load_uri(view, app_url(settings.url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  // Until the page has painted, a mapped transparent window shows as a black box: it
  // stays unmapped until then. The deadline covers a page that never reports.
  gtk_widget_realize(window);
  if (visible) {
    w->show_pending_ = true;
    w->show_deadline_ = g_timeout_add(kShowDeadlineMs, WebWindowSignals::on_show_deadline, w.get());
  }
  // meters_wanted_ starts out true; for a window created hidden this corrects it and tells the
  // shell.
  w->note_meters_wanted();
  return w;
}

// Does nothing when no one is waiting: the window was created hidden, was hidden again, or the
// deadline has already shown it.
void WebWindow::page_painted() {
  if (!show_pending_) return;
  // The other way a waiting window comes up is the deadline, which says so too.
  logger()->info("window {} shown once its page painted", label_);
  reveal();
}

// Ends the wait, whichever of the paint, the deadline or show brought it about. The flag and the
// timer are cleared even when the window is gone, so neither can trigger a second showing.
void WebWindow::reveal() {
  show_pending_ = false;
  if (show_deadline_) g_source_remove(show_deadline_);
  show_deadline_ = 0;
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// Every handler gets the raw pointer and none holds a reference, so the signals do not keep the
// window object alive.
void WebWindow::connect_signals(WebWindow* w) {
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(WebWindowSignals::on_delete), w);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(WebWindowSignals::on_destroy), w);
  g_signal_connect(w->window_, "focus-in-event", G_CALLBACK(WebWindowSignals::on_focus), w);
  g_signal_connect(w->window_, "focus-out-event", G_CALLBACK(WebWindowSignals::on_focus), w);
  g_signal_connect(w->window_, "window-state-event", G_CALLBACK(WebWindowSignals::on_state), w);
  g_signal_connect(w->window_, "map-event", G_CALLBACK(WebWindowSignals::on_map), w);
  g_signal_connect(w->window_, "unmap-event", G_CALLBACK(WebWindowSignals::on_unmap), w);
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(WebWindowSignals::on_policy), w);
  g_signal_connect(w->view_, "create", G_CALLBACK(WebWindowSignals::on_create), w);
  g_signal_connect(w->view_, "web-process-terminated",
                   G_CALLBACK(WebWindowSignals::on_web_process_terminated), w);
  g_signal_connect(w->view_, "script-dialog", G_CALLBACK(WebWindowSignals::on_script_dialog), w);
  g_signal_connect(w->view_, "drag-motion", G_CALLBACK(WebWindowSignals::on_drag_motion), w);
  g_signal_connect(w->view_, "drag-leave", G_CALLBACK(WebWindowSignals::on_drag_leave), w);
  g_signal_connect(w->view_, "drag-drop", G_CALLBACK(WebWindowSignals::on_drag_drop), w);
  g_signal_connect(w->view_, "drag-data-received", G_CALLBACK(WebWindowSignals::on_drag_data), w);
}

void WebWindow::handle_message(const std::string& text, void* reply_ptr, void* context_ptr) {
  // The answer may come long after this signal returns, so the reply and the context are both held
  // until then. The copies of answer share these two references: it has to be called exactly once,
  // as a second call would release them again and none would leave the page waiting.
  auto* reply = webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(reply_ptr));
  auto* context = static_cast<JSCContext*>(g_object_ref(context_ptr));
  // Answers on the main thread, whichever thread finished the work.
  auto answer = [reply, context](std::string json) {
    auto finish = [reply, context, json = std::move(json)] {
      JSCValue* value = jsc_value_new_string(context, json.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  };
  auto message = parse_bridge_message(text, token_);
  if (!message) {
    // Logged once per window, since a page could repeat such messages without end; each of them
    // still gets its error reply.
    if (message.error() == BridgeRefusal::NoToken && !refusal_logged_) {
      refusal_logged_ = true;
      logger()->warn("refused a bridge message without the page token (window {})", label_);
    }
    answer(bridge_reply_error(refusal_text(message.error())));
    return;
  }
  // Passed to the shell as an owning pointer, so that the window object can stay alive while a
  // request is being worked on.
  auto self = shared_from_this();
  switch (message->kind) {
    case BridgeKind::Invoke:
      shell_.invoke(self, std::move(message->name), std::move(message->args), answer);
      break;
    case BridgeKind::Shell:
      shell_.shell_operation(self, message->name, message->args, answer);
      break;
    case BridgeKind::Emit: {
      std::expected<void, std::string> sent;
      // With a label the event goes to that one window, without one to all; the page learns from
      // the reply whether the sending worked.
      if (message->label) {
        sent = shell_.emit_to(*message->label, message->name, std::move(message->args));
      } else {
        sent = shell_.emit(message->name, std::move(message->args));
      }
      answer(sent ? bridge_reply_value("null") : bridge_reply_error(sent.error()));
      break;
    }
  }
}

void WebWindow::queue_event(std::string_view name, std::string payload) {
  // Not even a wake-up of the main thread for meters nobody sees.
  if (EventQueue::keeps_newest_only(name) && !meters_wanted_.load(std::memory_order_relaxed)) {
    return;
  }
  if (!events_.push(name, std::move(payload))) return;
  // The task holds the window only weakly: events still waiting do not keep a closed window alive,
  // and are lost with it.
  std::weak_ptr<WebWindow> weak = weak_from_this();
  post_to_main([weak] {
    if (auto w = weak.lock()) w->deliver_events();
  });
}

// exchange returns the previous value, so the shell hears only of changes. Minimising a shown
// window turns true into false and makes one call; an unmap after that finds false again and makes
// none.
void WebWindow::note_meters_wanted() {
  const bool wanted = is_visible() && !minimized_;
  if (meters_wanted_.exchange(wanted, std::memory_order_relaxed) != wanted) {
    shell_.note_meters_wanted();
  }
}

// Runs from the task posted by queue_event and from the level timer. In the timer's case the queue
// may be empty, and the level held by the pacer is what gets delivered.
void WebWindow::deliver_events() {
  note_meters_wanted();
  auto events = events_.take();
  // Meters of a page nobody sees would only keep its web process busy; the next one
  // after showing is a few milliseconds away.
  if (!is_visible() || minimized_) {
    // Only the meter events are removed; others, such as a close request, still reach a hidden
    // page. A destroyed window also counts as not visible, so pace_levels cannot start a timer for
    // it.
    std::erase_if(events, [](const auto& e) { return EventQueue::keeps_newest_only(e.first); });
    // A level held from before hiding would be out of date when the window comes back.
    level_pacer_.drop();
  } else {
    pace_levels(events);
  }
  if (events.empty() || !view_) return;
  auto script = delivery_script(events);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::pace_levels(std::vector<EventQueue::Event>& events) {
  const auto now = LevelPacer::Clock::now();
  const auto due = level_pacer_.pace(events, now);
  // A timer already running is left alone, as it will come back through deliver_events and pace
  // whatever is held by then.
  if (due && !level_timer_) {
    // Rounded up because the timer counts whole milliseconds: 37.2 ms left becomes 38. Rounded
    // down to 37, it could fire before the level is due, and the level would have to wait again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    level_timer_ = g_timeout_add(static_cast<guint>(wait), WebWindowSignals::on_level_due, this);
  }
}

// A window waiting for its first paint counts as shown: it appears by itself.
bool WebWindow::is_visible() const {
  // A minimised window still passes, since GTK keeps its visible flag; callers that care test
  // minimized_ as well.
  return window_ && (show_pending_ || gtk_widget_get_visible(window_));
}

// Before the page is ready, a call only marks the window as waiting, and page_painted or the
// deadline maps it later. A success therefore does not mean that the window is already on the
// screen.
std::expected<void, std::string> WebWindow::show() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    if (ready_ms < 0 && !gtk_widget_get_visible(window_)) {
      // A second call during the wait must not start another timer: the id of the first would be
      // overwritten and could no longer be cancelled.
      if (!show_pending_) {
        show_pending_ = true;
        show_deadline_ = g_timeout_add(kShowDeadlineMs, WebWindowSignals::on_show_deadline, this);
      }
      note_meters_wanted();
      return {};
    }
    // Reached with the wait still open when the page is ready but has not reported its paint;
    // reveal also cancels the deadline.
    if (show_pending_) {
      reveal();
    } else {
      gtk_widget_show(window_);
    }
    note_meters_wanted();
    return {};
  });
}

std::expected<void, std::string> WebWindow::hide() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    // Cancels a pending showing too; otherwise a late paint or the deadline would bring up a
    // window that was just hidden.
    show_pending_ = false;
    if (show_deadline_) g_source_remove(show_deadline_);
    show_deadline_ = 0;
    gtk_widget_hide(window_);
    note_meters_wanted();
    return {};
  });
}

std::expected<void, std::string> WebWindow::minimize() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

std::expected<void, std::string> WebWindow::unminimize() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

std::expected<void, std::string> WebWindow::set_focus() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    if (show_pending_) return {};  // presented when it appears
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

std::expected<void, std::string> WebWindow::start_move() {
  return call_on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone(label_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("GetCursorPos failed"));
    // The page asks once its press has reached it, and a quick click is over by then. A
    // move begun with the button already up would follow the pointer until the next
    // click, holding the pointer meanwhile: the state comes from the server itself.
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(window_)),
                                   pointer, nullptr, nullptr, &buttons);
    // The press is already over: nothing is moved, and the request still counts as done.
    if ((buttons & GDK_BUTTON1_MASK) == 0) return {};
    gint x = 0, y = 0;
    // The move needs the pointer's position on the whole screen, not within the window.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

// Both the registering and the destruction run on the main thread, so the list needs no lock and
// no callback falls between them: it either joins the list or, if the window is already gone, runs
// at once. The task owns the window until then.
void WebWindow::on_destroyed(std::function<void()> fn) {
  post_to_main([self = shared_from_this(), fn = std::move(fn)]() mutable {
    if (self->destroyed_) {
      fn();
    } else {
      self->on_destroyed_.push_back(std::move(fn));
    }
  });
}

// GTK replaces all earlier hints with these, so a limit that is not set is lifted. A minimum of
// 600 by 400 and no maximum sets only the minimum flag, and the window can grow freely.
void WebWindow::apply_hints() {
  if (!window_) return;
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size_) {
    geometry.min_width = min_size_->first;
    geometry.min_height = min_size_->second;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_size_) {
    geometry.max_width = max_size_->first;
    geometry.max_height = max_size_->second;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GdkWindowHints(hints));
}

// GTK keeps the result within the current hints. For a window whose minimum equals its maximum,
// both limits have to change as well or the size stays as it was.
void WebWindow::set_size(int width, int height) {
  if (!window_) return;
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void WebWindow::set_min_size(std::optional<std::pair<int, int>> size) {
  min_size_ = size;
  apply_hints();
}

void WebWindow::set_max_size(std::optional<std::pair<int, int>> size) {
  max_size_ = size;
  apply_hints();
}

// Destroying runs on_destroy before the call returns, which clears window_, so closing twice does
// nothing. The object itself may go with it unless the caller holds a reference.
void WebWindow::close() {
  if (window_) gtk_widget_destroy(window_);
}

}  // namespace sonvex::shell
