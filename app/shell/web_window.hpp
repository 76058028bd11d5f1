#pragma once
// One window of the program: a GtkWindow with one WebKitWebView showing a page of
// the embedded front end, its bridge, its event queue and its window-system state.
//
// Thread: the main thread creates it and runs its GTK work; the ShellWindow
// requests and queue_event may come from any thread (they are carried over to
// the main thread and waited for).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/app_handle.hpp"
#include "app/shell/event_queue.hpp"
#include "app/shell/level_pacer.hpp"
#include "app/shell/reload_budget.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace sonvex::shell {

class GtkShell;

class WebWindow final : public app::ShellWindow, public std::enable_shared_from_this<WebWindow> {
 public:
  // Main thread. Creates and loads the window; unless hidden, shows it once its page
  // has painted (page_painted), or after a deadline.
  static std::shared_ptr<WebWindow> create(GtkShell& shell, WebKitWebContext* context,
                                           const app::WindowSettings& settings, bool visible);
  ~WebWindow() override;

  std::string label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> start_move() override;
  void on_destroyed(std::function<void()> fn) override;

  // An event for this window's page; delivered on the main thread, in order (level and
  // spectrum: only the newest undelivered one, none while the window is hidden or
  // minimised, and levels paced by LevelPacer).
  void queue_event(std::string_view name, std::string payload);
  [[nodiscard]] std::size_t queued_events() const { return events_.size(); }

  // Main thread only.
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] bool is_minimized() const { return minimized_; }
  [[nodiscard]] bool is_focused() const { return focused_; }
  [[nodiscard]] GtkWidget* gtk_window() const { return window_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] bool destroyed() const { return destroyed_; }
  // Sets the size and the fixed limits (geometry hints); none clears a limit.
  void set_size(int width, int height);
  void set_min_size(std::optional<std::pair<int, int>> size);
  void set_max_size(std::optional<std::pair<int, int>> size);
  void close();  // destroys the window
  // The page reports its first frame: a window waiting for it is shown now.
  void page_painted();
  // Milliseconds from program start to the page's page_ready, or -1.
  std::atomic<long> ready_ms{-1};
  // Milliseconds from program start to the window's first mapping, or -1.
  std::atomic<long> mapped_ms{-1};
  // Whether the page is seen now (shown, not minimised). Thread: any.
  [[nodiscard]] bool meters_wanted() const {
    return meters_wanted_.load(std::memory_order_relaxed);
  }
  std::string ready_view;  // main thread

 private:
  WebWindow(GtkShell& shell, std::string label);
  void deliver_events();
  void pace_levels(std::vector<EventQueue::Event>& events);
  void note_meters_wanted();  // main thread: whether the page is seen now
  void reveal();
  void apply_hints();
  void handle_message(const std::string& text, void* reply, void* context);
  static void connect_signals(WebWindow* self);
  friend struct WebWindowSignals;

  GtkShell& shell_;
  const std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  EventQueue events_;
  // Whether level and spectrum events are worth queuing: the window is shown and not
  // minimised. Written on the main thread, read by any pusher.
  std::atomic<bool> meters_wanted_{true};
  std::string token_;
  bool refusal_logged_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool dragging_over_ = false;
  // Shown but not yet mapped: the window waits for its page's first frame.
  bool show_pending_ = false;
  unsigned show_deadline_ = 0;  // GLib source of the fallback, 0 when none
  // Levels reach the page at most five times a second, its ring's most (two and a half
  // on software rendering).
  LevelPacer level_pacer_{std::chrono::milliseconds(200)};
  unsigned level_timer_ = 0;  // GLib source delivering the held level, 0 when none
  std::optional<std::pair<int, int>> min_size_, max_size_;
  // Reloads after the web process ended: three a minute at most.
  ReloadBudget reloads_{3, std::chrono::minutes(1)};
  std::vector<std::function<void()>> on_destroyed_;
};

}  // namespace sonvex::shell
