/*
 * Lists the installed plugins with their saved flags and changes one such flag. The two commands
 * reach the state file by different paths: plugin_list reads its JSON directly through
 * saved_enabled, so a missing or malformed file simply shows plugins as disabled, while
 * plugin_set_enabled goes through a PluginManager that scans first and then sets. Both write to
 * out after their work has succeeded, so a failing command returns its error text and prints no
 * partial result.
 */
#include "sonvex-cli/commands/plugin_installed.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-cli/commands/settings.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/platform/utf8.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_manager.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;

struct Row {
  std::string id;
  std::string version;
  std::string runtime;
  bool enabled = false;
};

// The folder's flag in the state file; false unless it is a JSON boolean true.
bool saved_enabled(const fs::path& state_path, const std::string& key) {
  // Read and parsed afresh at each call, so a listing of ten plugins reads the file ten times. An
  // unreadable file, bad JSON and a top level that is no object all end as false.
  auto text = read_text_file(state_path);
  if (!text) return false;
  auto state = sonvex_core::config::parse_json_text(*text);
  if (!state || !state->is_object()) return false;
  auto member = state->find(key);
  if (member == state->end() || !member->is_object()) return false;
  auto enabled = member->find("enabled");
  // The type is tested before get, so a stored 1 or "true" counts as disabled instead of raising a
  // conversion error.
  return enabled != member->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::string line(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return fmt::format("{} {} {} {}\n", pad_right(a, 45), pad_right(b, 10), pad_right(c, 8), d);
}

}  // namespace

bool plugin_saved_enabled(const std::string& id) {
  return saved_enabled(sonvex_core::plugins::plugin_state_path(), id);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // A UTF-8 byte of the form 10xxxxxx continues a character and adds 0, other bytes add 1: "版本"
  // has six bytes but counts 2, so width 4 appends two blanks.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::expected<void, std::string> plugin_list(const Console& console) {
  const fs::path plugins = sonvex_core::plugins::plugins_dir();
  const fs::path state_path = sonvex_core::plugins::plugin_state_path();
  // A missing plugin folder is told on out and counts as success.
  if (!file_id(plugins)) {
    write(console.out, fmt::format("(插件目录不存在: {})\n", plugins.string()));
    return {};
  }
  std::error_code ec;
  fs::directory_iterator it(plugins, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<Row> rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path folder = it->path();
    std::error_code file_ec;
    if (!fs::is_regular_file(folder / "plugin.json", file_ec)) continue;
    // A name that is not valid text keys no record and shows as "?".
    const std::string raw_name = folder.filename().string();
    // Repair alters invalid text, so an unchanged result marks the name as valid.
    const bool valid_name = sonvex_core::platform::repair_utf8(raw_name) == raw_name;
    // An unreadable file does not stop the listing: validation gets empty text and the loop goes
    // on.
    auto text = read_text_file(folder / "plugin.json");
    auto manifest = sonvex_plugin::manifest::parse_and_validate(text ? *text : std::string());
    // The host keeps the state under the plugin's id, whatever its folder is called;
    // only a folder without a readable manifest is looked up by its name.
    const bool enabled = saved_enabled(
        state_path, manifest ? manifest->id : (valid_name ? raw_name : std::string()));
    if (!manifest) {
      rows.push_back({valid_name ? raw_name : "?", "?", "?", enabled});
    } else {
      rows.push_back({manifest->id, manifest->version,
                      std::string(sonvex_plugin::to_string(manifest->runtime)), enabled});
    }
  }
  // A failed increment makes the iterator equal to the end and so leaves the loop; this check
  // keeps a shortened list from being printed as complete.
  if (ec) return std::unexpected(ec.message());
  if (rows.empty()) {
    write(console.out, "(未安装插件)\n");
    return {};
  }
  std::string out = line("ID", "版本", "运行时", "状态");
  for (const auto& row : rows) {
    out += line(row.id, row.version, row.runtime, row.enabled ? "启用" : "禁用");
  }
  out += fmt::format("共 {} 个插件\n", rows.size());
  write(console.out, out);
  return {};
}

std::expected<void, std::string> plugin_set_enabled(std::string_view id, bool enabled,
                                                    const Console& console) {
  sonvex_plugin::PluginManager manager(sonvex_core::plugins::plugins_dir(),
                                       sonvex_core::plugins::plugin_state_path(),
                                       sonvex_core::plugins::plugin_state_saver());
  // The manager is created for this one call, so it has to scan the folder before set_enabled can
  // look up the id.
  if (auto scanned = manager.scan(); !scanned) return std::unexpected(scanned.error().display());
  if (auto set = manager.set_enabled(id, enabled); !set) {
    return std::unexpected(set.error().display());
  }
  write(console.out, fmt::format("{}: {}\n", enabled ? "已启用插件" : "已禁用插件", id));
  note_running_server(console, kKeepsPlugins);
  return {};
}

}  // namespace sonvex_cli::commands
