// Compiled in only with SONVEX_TEST_HOOKS; empty otherwise.
#include "app/shell/test_hook.hpp"

#ifdef SONVEX_TEST_HOOKS

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "app/shell/gtk_shell.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_window.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

using nlohmann::json;

const auto& logger() {
  static auto l = sonvex_log::get("sonvex::app");
  return l;
}

json failure(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Held through a shared_ptr by the accept thread and the client threads, which also keeps the
// shell alive while they run. One list of hotkey texts serves all connections, so a client can
// read what another one's registration caught.
struct HookState {
  std::shared_ptr<GtkShell> shell;
  std::mutex mutex;
  std::vector<std::string> hotkey_events;  // guarded by mutex
};

// GTK belongs to the main thread, so the whole list is made there in one go. The lambda borrows
// shell by reference, which holds because call_on_main comes back with the result.
json list_windows(GtkShell& shell) {
  return call_on_main([&] {
    json list = json::array();
    for (const auto& w : shell.windows()) {
      // A window object can be without its GTK widget; there is then nothing to measure and it is
      // left out.
      if (!w->gtk_window()) continue;
      gint width = 0, height = 0, x = 0, y = 0;
      gtk_window_get_size(GTK_WINDOW(w->gtk_window()), &width, &height);
      gtk_window_get_position(GTK_WINDOW(w->gtk_window()), &x, &y);
      const char* uri = w->view() ? webkit_web_view_get_uri(w->view()) : nullptr;
      // GTK gives the owner as a bare GtkWindow, so its label is found by comparing widgets. It
      // stays empty for a window without an owner or with one that is not in the shell's list.
      GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(w->gtk_window()));
      std::string owner_label;
      for (const auto& other : shell.windows()) {
        if (owner && other->gtk_window() == GTK_WIDGET(owner)) owner_label = other->label();
      }
      GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(w->gtk_window()));
      list.push_back(
          {{"label", w->label()},
           {"visible", w->is_visible()},
           {"minimized", w->is_minimized()},
           {"width", width},
           {"height", height},
           {"x", x},
           {"y", y},
           {"url", uri ? uri : ""},
           {"ready_ms", w->ready_ms.load()},
           {"mapped_ms", w->mapped_ms.load()},
           {"transient_for", owner_label},
           {"icon_width", icon ? gdk_pixbuf_get_width(icon) : 0},
           {"rgba", gtk_widget_get_visual(w->gtk_window()) ==
                        gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->gtk_window()))},
           {"composited",
            gdk_screen_is_composited(gtk_widget_get_screen(w->gtk_window())) != FALSE}});
    }
    return json{{"ok", true}, {"windows", list}};
  });
}

// User data for a WebKit callback, which takes a single plain pointer: evaluate allocates it,
// eval_done owns and frees it.
struct Pending {
  std::shared_ptr<std::promise<json>> done;
};

// Runs on the main thread once the script has settled and wakes the client thread that waits in
// evaluate. Each path sets the promise exactly once, which a new path must do too.
void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    pending->done->set_value(failure(error ? error->message : "evaluation failed"));
    if (error) g_error_free(error);
    return;
  }
  // A script that returns nothing gives undefined, which JSON does not have; the value then stays
  // null and looks the same as a returned null.
  json answer{{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) answer["value"] = json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  pending->done->set_value(std::move(answer));
}

struct Snapshot {
  std::shared_ptr<std::promise<json>> done;
  std::string path;
};

// Takes over its user data as eval_done does. The PNG is written before the promise is set, so the
// file is complete when the client reads ok.
void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> pending(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    pending->done->set_value(failure(error ? error->message : "snapshot failed"));
    if (error) g_error_free(error);
    return;
  }
  auto written = cairo_surface_write_to_png(surface, pending->path.c_str());
  cairo_surface_destroy(surface);
  pending->done->set_value(written == CAIRO_STATUS_SUCCESS ? json{{"ok", true}}
                                                           : failure("cannot write the PNG file"));
}

// Starts work on a window's view and reports in two ways. A non-null result is an error known at
// once, and later stays empty; null means the work was posted and its answer, good or bad, comes
// through later. Callers must test the result before they call get on the future.
json on_view(GtkShell& shell, const std::string& label,
             const std::function<void(WebKitWebView*, std::shared_ptr<std::promise<json>>)>& start,
             std::future<json>& later) {
  auto w = shell.find(label);
  if (!w) return failure(fmt::format("window {} not found", label));
  auto promise = std::make_shared<std::promise<json>>();
  later = promise->get_future();
  post_to_main([w, promise, start] {
    // Checked here and not before posting, since the window may be closed in between. The captured
    // w keeps the window object itself alive until this runs.
    if (!w->view()) {
      promise->set_value(failure("the window was destroyed"));
      return;
    }
    start(w->view(), promise);
  });
  return nullptr;
}

// Blocks the client thread in get until eval_done has run. The main loop must stay free for that,
// so a call from the main thread would wait for itself.
json evaluate(GtkShell& shell, const json& request) {
  std::future<json> later;
  auto body = request.value("body", std::string());
  auto early = on_view(
      shell, request.value("label", std::string("main")),
      [body](WebKitWebView* view, std::shared_ptr<std::promise<json>> promise) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), gssize(body.size()),
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       eval_done, new Pending{std::move(promise)});
      },
      later);
  if (!early.is_null()) return early;
  return later.get();
}

json snapshot(GtkShell& shell, const json& request) {
  std::future<json> later;
  auto path = request.value("path", std::string());
  auto early = on_view(
      shell, request.value("label", std::string("main")),
      [path](WebKitWebView* view, std::shared_ptr<std::promise<json>> promise) {
        // Only the visible region is drawn; what is scrolled out of sight is not in the picture.
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done,
                                     new Snapshot{std::move(promise), path});
      },
      later);
  if (!early.is_null()) return early;
  return later.get();
}

json emit_many(GtkShell& shell, const json& request) {
  auto event = request.value("event", std::string());
  auto payload = request.value("payload", json()).dump();
  int count = request.value("count", 1);
  double rate = request.value("rate", 0.0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) {
      // Each time is counted from start and not from the previous event, so one late wake-up does
      // not shift the rest. At rate 200, event 3 is due 3 * 1e6 / 200 = 15000 µs after start and
      // event 0 at once; rate 0 sends without a pause.
      std::this_thread::sleep_until(start + std::chrono::microseconds(long(i * 1e6 / rate)));
    }
    (void)shell.emit(event, payload);
  }
  return {{"ok", true}};
}

json service(HookState& hook, const json& request) {
  auto state = hook.shell->server_state();
  if (!state) return failure("the server state is not ready");
  auto& services = *state->plugins().services();
  auto call = request.value("call", std::string());
  // A default expected means success, so a new branch that does not assign done would report ok.
  std::expected<void, std::string> done;
  if (call == "register_hotkey") {
    auto callback = std::make_shared<const std::function<void(std::string_view)>>(
        [&hook](std::string_view text) {
          // The callback runs later than this request and perhaps on another thread, hence the
          // lock. The text is only a view, so the list stores its own copy.
          std::lock_guard lock(hook.mutex);
          hook.hotkey_events.emplace_back(text);
        });
    done = services.register_hotkey(request.value("shortcut", std::string()), callback);
  } else if (call == "notify") {
    done = services.notify(request.value("title", std::string()),
                           request.value("body", std::string()));
  } else if (call == "open_window") {
    done = services.open_window(request.value("plugin", std::string()),
                                request.value("panel", std::string()),
                                request.value("title", std::string()));
  } else if (call == "open_url") {
    done = services.open_url(request.value("url", std::string()));
  } else {
    return failure(fmt::format("unknown service call {}", call));
  }
  if (!done) return failure(done.error());
  return {{"ok", true}};
}

// Runs on the client's own thread. A field of the wrong type, such as "label": 5, makes
// request.value throw; serve_client turns that into an error answer, so the branches do not check
// types themselves.
json handle(HookState& hook, const std::string& line) {
  auto request = json::parse(line, nullptr, false);
  if (!request.is_object()) return failure("the request is not a JSON object");
  auto op = request.value("op", std::string());
  if (op == "windows") return list_windows(*hook.shell);
  if (op == "eval") return evaluate(*hook.shell, request);
  if (op == "snapshot") return snapshot(*hook.shell, request);
  if (op == "emit") return emit_many(*hook.shell, request);
  if (op == "queued") {
    auto w = hook.shell->find(request.value("label", std::string("main")));
    if (!w) return failure("no such window");
    return {{"ok", true}, {"queued", w->queued_events()}};
  }
  if (op == "service") return service(hook, request);
  if (op == "tray") {
    auto tray = hook.shell->tray();
    if (!tray) return failure("no tray");
    return {{"ok", true}, {"rebuilds", call_on_main([&] { return tray->rebuilds(); })}};
  }
  if (op == "hotkey_events") {
    // The list is copied under the lock and not emptied, so each answer holds the texts received
    // since the hook started.
    std::lock_guard lock(hook.mutex);
    return {{"ok", true}, {"events", hook.hotkey_events}};
  }
  return failure(fmt::format("unknown request {}", op));
}

// A read can end in the middle of a request, so bytes gather in buffer and are handled only up to
// a newline. Reading {"op":"tray"}, a newline and {"op": answers the first request and keeps the
// rest for the next read. Requests of one client are answered in order; an unfinished last line is
// dropped when the client hangs up.
void serve_client(std::shared_ptr<HookState> hook, int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buffer.append(chunk, std::size_t(got));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      auto line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      json answer;
      try {
        answer = handle(*hook, line);
      } catch (const std::exception& e) {
        answer = failure(e.what());
      }
      // This dump is outside the try, and an exception that leaves a thread ends the program, so
      // invalid UTF-8 is replaced instead of thrown on. Without indentation the answer stays on
      // one line, as the protocol needs.
      auto text = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      std::size_t sent = 0;
      while (sent < text.size()) {
        // A long answer may be taken only in part; the next round goes on from where this one
        // stopped.
        ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += std::size_t(n);
      }
    }
  }
  ::close(fd);
}

}  // namespace

void start_test_hook(std::shared_ptr<GtkShell> shell, const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because strcpy also writes the closing
  // zero.
  if (fd < 0 || socket_path.string().size() >= sizeof address.sun_path) {
    logger()->error("test hook: cannot use {}", socket_path.string());
    if (fd >= 0) ::close(fd);
    return;
  }
  // The socket file of an earlier run is removed next, since bind fails on a path that exists.
  std::strcpy(address.sun_path, socket_path.c_str());
  ::unlink(socket_path.c_str());
  // bind applies the umask to the file it creates: 0777 without 0177 leaves 0600, so the mode is
  // narrow from the start. The umask belongs to the whole process and is put back straight after.
  auto old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    logger()->error("test hook: cannot listen on {}: {}", socket_path.string(),
                    std::strerror(errno));
    ::close(fd);
    return;
  }
  auto hook = std::make_shared<HookState>();
  hook->shell = std::move(shell);
  // Accepting and each client have detached threads of their own, so a client that waits for a
  // script holds up neither new connections nor the main loop. The captured hook keeps the state
  // alive after this function returns.
  std::thread([hook, fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // A signal merely interrupts the wait. Other errors end the accepting, while clients
        // already connected are still served.
        if (errno == EINTR) continue;
        return;
      }
      std::thread(serve_client, hook, client).detach();
    }
  }).detach();
  logger()->info("test hook listening on {}", socket_path.string());
}

}  // namespace sonvex::shell

#endif  // SONVEX_TEST_HOOKS
