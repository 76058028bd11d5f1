/*
 * Picks the download folder from the environment and, on request, creates it and makes it private.
 * An empty variable counts as unset, and without either one the path is relative to the working
 * directory.
 */
#include "sonvex-core/plugins/install/downloads_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

fs::path downloads_dir() {
  fs::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".cache";
  } else {
    base = ".cache";
  }
  return base / "sonvex" / "downloads";
}

std::expected<fs::path, std::string> ensure_downloads_dir() {
  const fs::path dir = downloads_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  struct stat st {};
  // create_directories accepts a link to a folder, but lstat sees the link itself. The check must
  // precede chmod, which would follow it.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fs::path(dir).string() + " is not a folder");
  // Also when it existed before with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(std::generic_category().message(errno));
  return dir;
}

}  // namespace sonvex_core::plugins::install
