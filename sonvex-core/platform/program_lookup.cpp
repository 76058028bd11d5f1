/*
 * Walks a colon-separated folder list from left to right and returns the first match in an
 * absolute entry; the one-argument form feeds it PATH.
 */
#include "sonvex-core/platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace sonvex_core::platform {
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    auto colon = search_path.find(':');
    // With no colon left, substr takes the whole rest, so "/bin" in "/usr/bin:/bin" is still tried
    // before the loop gives up.
    auto entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      auto candidate = std::filesystem::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// stat follows links, so a link to an executable file counts, while a folder with its x bit set
// does not.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_program(name, path);
}

}  // namespace sonvex_core::platform
