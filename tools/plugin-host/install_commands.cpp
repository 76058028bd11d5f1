#include "install_commands.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/themes.hpp"
#include "sonvex-plugin/json_text.hpp"

namespace {

using Args = std::vector<std::string>;
using Outcome = std::expected<void, std::string>;
namespace install = sonvex_core::plugins::install;

constexpr const char* kUsage =
    "usage: plugin-host import SRC | preview-zip ZIP | theme-install DIR ID MANIFEST_FILE CSS_FILE "
    "| theme-list DIR | theme-get DIR ID | theme-remove DIR ID";

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome themes(const Args& args) {
  const auto& name = args[0];
  if (name == "theme-install" && args.size() == 5) {
    auto manifest = read_file(args[3]);
    if (!manifest) return std::unexpected(manifest.error());
    auto css = read_file(args[4]);
    if (!css) return std::unexpected(css.error());
    return install::install_theme(args[1], args[2], *manifest, *css);
  }
  if (name == "theme-list" && args.size() == 2) {
    auto ids = install::list_installed_themes(args[1]);
    if (!ids) return std::unexpected(ids.error());
    std::string out = "[";
    for (const auto& id : *ids) {
      if (out.size() > 1) out += ',';
      sonvex_plugin::json::append_string(out, id);
    }
    fmt::print("{}]\n", out);
    return {};
  }
  if (name == "theme-get" && args.size() == 3) {
    auto theme = install::installed_theme(args[1], args[2]);
    if (!theme) return std::unexpected(theme.error());
    fmt::print("{}\n", install::to_json(*theme));
    return {};
  }
  if (name == "theme-remove" && args.size() == 3)
    return install::remove_installed_theme(args[1], args[2]);
  return std::unexpected(kUsage);
}

}  // namespace

bool is_install_command(const Args& args) {
  static const char* const kNames[] = {"import",     "preview-zip", "theme-install",
                                       "theme-list", "theme-get",   "theme-remove"};
  if (args.empty()) return false;
  for (const char* name : kNames) {
    if (args[0] == name) return true;
  }
  return false;
}

Outcome run_install_command(HostCommands& host, const Args& args) {
  const auto& name = args.at(0);
  if (name.starts_with("theme-")) return themes(args);
  if (name == "import" && args.size() == 2) {
    auto id = install::import(host.host(), args[1]);
    if (!id) return std::unexpected(id.error());
    fmt::print("{}\n", *id);
    return {};
  }
  if (name == "preview-zip" && args.size() == 2) {
    auto preview = install::preview_zip(args[1]);
    if (!preview) return std::unexpected(preview.error());
    fmt::print("{}\n", install::to_json(*preview));
    return {};
  }
  return std::unexpected(kUsage);
}
