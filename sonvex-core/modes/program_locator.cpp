/*
 * Turns a bare program name into the path of an executable file, stopping at the first place that
 * has one. The overload without a path supplies this process's own and leaves the search to the
 * other.
 */
#include "sonvex-core/modes/program_locator.hpp"

#include "sonvex-audio/resources/resource_dir.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

namespace sonvex_core::modes {

std::optional<std::filesystem::path> find_in_dir(const std::filesystem::path& dir,
                                                 std::string_view name) {
  // A slash would let the name leave dir, as "../app/sonvex-cli" does.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto candidate = dir / name;
  if (platform::is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  return platform::find_program(name);
}

std::optional<std::filesystem::path> locate_program(
    std::string_view name, const std::optional<std::filesystem::path>& executable) {
  if (executable && executable->has_parent_path()) {
    const auto dir = executable->parent_path();
    if (auto found = find_in_dir(dir, name)) return found;
    // The parent of "/" is "/" again, so without the comparison a program in the root folder would
    // have it searched twice.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      if (auto found = find_in_dir(dir.parent_path(), name)) return found;
    }
  }
  return find_on_path(name);
}

std::optional<std::filesystem::path> locate_program(std::string_view name) {
  return locate_program(name, sonvex_audio::resources::executable_path());
}

}  // namespace sonvex_core::modes
