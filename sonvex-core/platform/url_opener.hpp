#pragma once
// Opening a link with the user's default handler (xdg-open).
//
// Thread: any; blocks until the opener has handed the link on (at most a few
// seconds).
#include <expected>
#include <string>
#include <string_view>

namespace sonvex_core::platform {

// Errors: "xdg-open not found", "cannot run xdg-open: {}", "xdg-open failed
// with exit code {}: {its message}", and "not a URL: '{}'" for a text that
// the opener would take for one of its options.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

}  // namespace sonvex_core::platform
