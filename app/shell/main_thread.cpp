/*
 * Remembers which thread is the main one and queues functions to run on it through one-shot
 * sources on GLib's default main context.
 */
#include "app/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace sonvex::shell {
namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the heap copy is freed whether or not it ran.
void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  auto* source = g_idle_source_new();
  // Idle sources start at a lower priority; this one takes turns with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), drop);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace sonvex::shell
