/*
 * Turns a plugin's relative path into a link-free one and refuses it when it ends outside the
 * plugin folder. The lexical check comes first; then the folder and the file go through the same
 * link-following step, so that their paths can be compared name by name. is_host_file compares
 * whole paths in that same resolved form, so its file argument must come from resolve_plugin_file.
 */
#include "sonvex-plugin/plugin_paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_records.hpp"

namespace sonvex_plugin {
namespace {

std::filesystem::path resolved(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  // weakly_canonical keeps a dangling link as named: where it points is followed here.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(out, ec)); ++hops) {
    const auto target = fs::read_symlink(out, ec);
    if (ec) break;
    // A relative target counts from the link's own folder; an absolute one replaces that folder,
    // as operator/ drops its left side.
    auto next = fs::weakly_canonical(out.parent_path() / target, ec);
    if (ec) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, PluginError> resolve_plugin_file(
    const std::filesystem::path& dir, std::string_view relative) {
  auto lexical = resolve_plugin_path(dir, relative);
  if (!lexical) return lexical;
  const auto root = resolved(dir);
  auto file = resolved(*lexical);
  const auto rel = file.lexically_relative(root);
  // With root /p, the file /p/a gives "a", /p itself gives "." and /q gives "../q"; only the first
  // passes.
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return std::unexpected(
        validation_error(fmt::format("path leaves the plugin folder: {}", relative)));
  }
  return file;
}

bool is_host_file(const std::filesystem::path& dir,
                  std::span<const std::filesystem::path> host_files,
                  const std::filesystem::path& file) {
  if (file == resolved(dir / manifest::kManifestFileName)) return true;
  for (const auto& f : host_files) {
    if (file == resolved(f)) return true;
  }
  return false;
}

}  // namespace sonvex_plugin
