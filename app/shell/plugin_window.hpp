#pragma once
// The panel window of a plugin: one per plugin id, whichever panel it shows.
//
// Thread: any.
#include <string>
#include <string_view>

namespace sonvex::shell {

// "plugin-window-" + the id with every "." as "-" (a.b and a-b share one window).
[[nodiscard]] std::string plugin_window_label(std::string_view plugin_id);
// "index.html#/plugin/{id}/{panel}" with both pieces percent-encoded, so a "/" or
// "%" inside either cannot point the page at another panel.
[[nodiscard]] std::string plugin_window_path(std::string_view plugin_id, std::string_view panel_id);

}  // namespace sonvex::shell
