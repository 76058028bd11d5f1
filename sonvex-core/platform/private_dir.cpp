/*
 * Makes a uniquely named working folder and deletes it again, reporting a failed creation as text
 * and a failed deletion not at all.
 */
#include "sonvex-core/platform/private_dir.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace sonvex_core::platform {

std::expected<std::filesystem::path, std::string> make_private_dir(
    const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so name must be a writable string.
  std::string name = (parent / fmt::format("{}-XXXXXX", prefix)).string();
  if (!::mkdtemp(name.data())) return std::unexpected(std::generic_category().message(errno));
  return std::filesystem::path(name);
}

void remove_dir_quietly(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace sonvex_core::platform
