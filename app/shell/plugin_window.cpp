/*
 * Builds a plugin's window label and page path; the label replaces dots while the path keeps them,
 * since percent-encoding leaves "." alone, so the page still gets the exact id.
 */
#include "app/shell/plugin_window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/shell/navigation.hpp"

namespace sonvex::shell {

std::string plugin_window_label(std::string_view plugin_id) {
  std::string label = fmt::format("plugin-window-{}", plugin_id);
  std::replace(label.begin(), label.end(), '.', '-');
  return label;
}

std::string plugin_window_path(std::string_view plugin_id, std::string_view panel_id) {
  return fmt::format("index.html#/plugin/{}/{}", percent_encode(plugin_id),
                     percent_encode(panel_id));
}

}  // namespace sonvex::shell
