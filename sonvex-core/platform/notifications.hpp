#pragma once
// Desktop notifications through the session's notification service
// (libnotify over D-Bus).
//
// Thread: any; calls are serialised. Fails, never crashes, when there is no
// session bus or no notification service.
#include <expected>
#include <string>
#include <string_view>

namespace sonvex_core::platform {

// Shows one notification with the title as summary; the error is the
// service's message.
[[nodiscard]] std::expected<void, std::string> show_notification(std::string_view title,
                                                                 std::string_view body);

}  // namespace sonvex_core::platform
