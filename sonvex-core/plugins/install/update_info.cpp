/*
 * Writes the update list as a JSON array, with append_string adding the values and fixed text the
 * keys around them.
 */
#include "sonvex-core/plugins/install/update_info.hpp"

#include "sonvex-plugin/json_text.hpp"

namespace sonvex_core::plugins::install {

std::string to_json(const std::vector<PluginUpdateInfo>& updates) {
  using sonvex_plugin::json::append_string;
  std::string out = "[";
  for (const auto& u : updates) {
    // The text starts as "[", so a length above 1 means an object precedes; an empty list gives
    // "[]".
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    append_string(out, u.id);
    out += ",\"currentVersion\":";
    append_string(out, u.current_version);
    out += ",\"latestVersion\":";
    append_string(out, u.latest_version);
    out += ",\"updateUrl\":";
    append_string(out, u.update_url);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace sonvex_core::plugins::install
