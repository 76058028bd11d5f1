#pragma once
// Handing work to the GTK main thread, which owns every window, web view, tray
// and hotkey registration.
//
// Thread: any.
#include <functional>
#include <future>
#include <utility>

namespace sonvex::shell {

// Marks the calling thread as the main thread; once, before any window exists.
void mark_main_thread();
// Whether the caller is the main thread.
[[nodiscard]] bool on_main_thread();
// Runs fn on the main thread soon (never at once, so callers may hold their own locks).
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and returns its result: at once on the main thread,
// else after the main loop ran it.
template <class F>
auto call_on_main(F fn) -> decltype(fn()) {
  if (on_main_thread()) return fn();
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace sonvex::shell
