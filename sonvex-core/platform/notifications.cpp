/*
 * Shows a desktop notification through libnotify, which is initialised on the first call and again
 * tried later if that failed. One mutex covers the whole call, so the check and the initialisation
 * cannot interleave between threads.
 */
#include "sonvex-core/platform/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace sonvex_core::platform {
namespace {

constexpr const char* kAppName = "Sonvex";

std::mutex notify_mutex;

}  // namespace

std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(kAppName)) {
    return std::unexpected(std::string("cannot initialise libnotify"));
  }
  // A string_view need not end in a null character, which the C interface requires, hence the
  // copies.
  const std::string summary(title);
  const std::string text(body);
  NotifyNotification* note = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!note) return std::unexpected(std::string("cannot create the notification"));
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  // The message is copied before g_error_free releases it; a failure without an error object gets
  // the fixed text.
  std::string message = error && error->message ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  return std::unexpected(std::move(message));
}

}  // namespace sonvex_core::platform
