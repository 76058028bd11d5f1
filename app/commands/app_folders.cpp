/*
 * Derives the per-user data folder from environment variables on each call and turns folder paths
 * into text or an error; it creates no folder.
 */
#include "app/commands/app_folders.hpp"

#include <cstdlib>

#include "sonvex-protocol/utf8.hpp"

namespace sonvex::app {
namespace {

std::filesystem::path env_folder(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path default_data_dir() {
  auto base = env_folder("XDG_DATA_HOME");
  if (base.empty()) {
    auto home = env_folder("HOME");
    // With HOME=/home/u this gives /home/u/.local/share; without HOME the folder is relative to
    // the working directory.
    base = (home.empty() ? std::filesystem::path(".") : home) / ".local" / "share";
  }
  return base / std::string(kAppIdentifier);
}

std::filesystem::path default_log_dir() { return default_data_dir() / "logs"; }

std::expected<std::filesystem::path, std::string> resolved_folder(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::unexpected(std::string("the application folder cannot be resolved"));
  return *folder;
}

std::string path_text(const std::filesystem::path& path) {
  return sonvex_protocol::repair_utf8(path.native());
}

}  // namespace sonvex::app
