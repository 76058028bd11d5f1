// Works on the plugins folder and plugin-state.json of the configuration directory
// the way the plugin host does, without running plugin code. Commands, several of
// them separated by a lone "+", run in order in one process:
//
//   plugin-host manifest DIR            prints "{id} {entry artifact path}"
//   plugin-host scan                    one line per entry, then "skipped {path}: {text}"
//   plugin-host mark ID enabled|disabled  scans, then sets the flag and saves
//   plugin-host run DIR [--config KEY=JSON]... [OP]...  runs the plugin of DIR (alone)
//
// and the host commands, against one server state whose plugin host is started
// before the first of them: list, enable ID, disable ID, uninstall ID, config ID,
// set-config ID KEY JSON, panel ID PANEL, trigger ID ACTION [PAYLOAD], wait MS; and
// the installation and theme commands of install_commands.hpp (see README.md).
//
// A failure prints "error: {}" on standard error and ends with exit code 1.
#include <fmt/format.h>

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "host_commands.hpp"
#include "install_commands.hpp"
#include "run_plugin.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_manager.hpp"
#include "sonvex-plugin/wasm/api_reference.hpp"

namespace {

using Args = std::vector<std::string>;
using Outcome = std::expected<void, std::string>;

constexpr const char* kUsage =
    "usage: plugin-host manifest DIR | scan | mark ID enabled|disabled [+ COMMAND ...] | run DIR "
    "[--config KEY=JSON]... [OP]... | api-reference";

Outcome manifest(const Args& args) {
  if (args.size() != 2) return std::unexpected(kUsage);
  auto m = sonvex_plugin::manifest::load_from_dir(args[1]);
  if (!m) return std::unexpected(m.error().display());
  fmt::print("{} {}\n", m->id, sonvex_plugin::manifest::entry_artifact_name(*m, args[1]).string());
  return {};
}

Outcome scan(sonvex_plugin::PluginManager& manager, bool print) {
  auto report = manager.scan();
  if (!report) return std::unexpected(report.error().display());
  if (!print) return {};
  for (const auto& e : report->entries) {
    fmt::print("{} {} {}\n", e.manifest.id, e.enabled ? "enabled" : "disabled", e.dir.string());
  }
  for (const auto& f : report->failures) fmt::print("skipped {}: {}\n", f.dir.string(), f.text);
  return {};
}

Outcome mark(sonvex_plugin::PluginManager& manager, const Args& args) {
  if (args.size() != 3 || (args[2] != "enabled" && args[2] != "disabled")) {
    return std::unexpected(kUsage);
  }
  if (auto scanned = scan(manager, false); !scanned) return scanned;
  if (auto set = manager.set_enabled(args[1], args[2] == "enabled"); !set) {
    return std::unexpected(set.error().display());
  }
  fmt::print("{} {}\n", args[1], args[2]);
  return {};
}

Outcome run(sonvex_plugin::PluginManager& manager, const Args& args) {
  if (args.empty()) return std::unexpected(kUsage);
  if (args[0] == "manifest") return manifest(args);
  if (args[0] == "scan" && args.size() == 1) return scan(manager, true);
  if (args[0] == "mark") return mark(manager, args);
  return std::unexpected(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  sonvex_log::add_sink(sonvex_log::make_stderr_sink());
  sonvex_log::set_default_threshold(sonvex_log::Level::Info);

  if (argc == 2 && std::string_view(argv[1]) == "api-reference") {
    fmt::print("{}", sonvex_plugin::wasm::api_reference_markdown());
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "run") {
    const int status = run_plugin(Args(argv + 1, argv + argc));
    sonvex_log::flush_all();
    return status;
  }
  std::vector<Args> commands(1);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "+") {
      commands.emplace_back();
    } else {
      commands.back().emplace_back(argv[i]);
    }
  }
  sonvex_plugin::PluginManager manager(sonvex_core::plugins::plugins_dir(),
                                       sonvex_core::plugins::plugin_state_path(),
                                       sonvex_core::plugins::plugin_state_saver());
  int status = 0;
  HostCommands host;
  for (const auto& command : commands) {
    auto done = HostCommands::is_host_command(command) ? host.run(command)
                : is_install_command(command)          ? run_install_command(host, command)
                                                       : run(manager, command);
    if (!done) {
      std::fflush(stdout);
      fmt::print(stderr, "error: {}\n", done.error());
      status = 1;
      break;
    }
  }
  std::fflush(stdout);
  sonvex_log::flush_all();
  return status;
}
