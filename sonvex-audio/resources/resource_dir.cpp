#include "sonvex-audio/resources/resource_dir.hpp"

#include <system_error>

namespace sonvex_audio::resources {

namespace fs = std::filesystem;

std::vector<fs::path> resource_candidates(const std::optional<fs::path>& base,
                                          const std::optional<fs::path>& executable,
                                          const std::optional<fs::path>& build_tree) {
  std::vector<fs::path> out;
  if (base) {
    out.push_back(*base);
    out.push_back(*base / "resources");
  }
  if (executable) {
    const fs::path dir = executable->parent_path();
    out.push_back(dir / "resources");
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      out.push_back(dir.parent_path() / "lib" / "sonvex" / "resources");
      // Where the install rules put them: <prefix>/bin beside <prefix>/share/sonvex.
      out.push_back(dir.parent_path() / "share" / "sonvex");
    }
    out.push_back(dir);
  }
  if (build_tree) out.push_back(*build_tree);
  return out;
}

std::optional<fs::path> first_resource_dir(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    for (std::string_view marker : kMarkers) {
      std::error_code ec;
      // symlink_status: a dangling link is still an entry.
      if (fs::exists(fs::symlink_status(candidate / marker, ec))) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<fs::path> build_tree_resources() {
  // The build passes the source tree's path: __FILE__ may be relative (ccache's
  // base_dir, prefix maps), and then says nothing about where the tree is.
  const fs::path tree(SONVEX_RESOURCE_SOURCE_TREE);
  if (!tree.is_absolute()) return std::nullopt;
  return tree / "resources";
}

std::optional<fs::path> resource_dir(const std::optional<fs::path>& base) {
  const auto candidates = resource_candidates(base, executable_path(), build_tree_resources());
  return first_resource_dir(candidates);
}

}  // namespace sonvex_audio::resources
