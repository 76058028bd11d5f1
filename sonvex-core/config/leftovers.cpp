/*
 * Clears away what processes that ended early left in a directory: temporary JSON files and
 * staging folders. Both carry their maker's process id in the name, so an entry is removed only
 * when the name parses and no such process exists. install_staging_name builds the folder names
 * that the clean-up recognises.
 */
#include "sonvex-core/config/leftovers.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace sonvex_core::config {
namespace {

constexpr std::string_view kStagingSuffix = ".installing";

// The pid of "<stem>.<pid><suffix>", else none.
std::optional<long> pid_before(std::string_view name, std::string_view suffix) {
  // server.json.4242.tmp loses its suffix, and the text after the last remaining dot gives 4242.
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto digits = name.substr(dot + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole part must be a number that fits. Zero and negatives are refused because kill would
  // take them as process groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The pid of "<name>.json.<pid>.tmp", else none.
std::optional<long> temp_file_pid(std::string_view name) {
  const auto pid = pid_before(name, ".tmp");
  if (!pid) return std::nullopt;
  name.remove_suffix(std::string_view(".tmp").size());
  return name.substr(0, name.rfind('.')).ends_with(".json") ? pid : std::nullopt;
}

// Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
// another user, so only ESRCH counts as gone.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_leftover_temp_files(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // If the directory cannot be opened, the loop has no rounds and the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code rm;
    if (const auto pid = temp_file_pid(name); pid && process_gone(*pid)) {
      if (entry.is_regular_file(rm) && std::filesystem::remove(entry.path(), rm)) ++removed;
    } else if (const auto staged = pid_before(name, kStagingSuffix);
               staged && process_gone(*staged) && entry.is_directory(rm) && !entry.is_symlink(rm)) {
      if (std::filesystem::remove_all(entry.path(), rm) > 0) ++removed;
    }
  }
  return removed;
}

std::string install_staging_name(std::string_view id, long pid) {
  return std::string(id) + "." + std::to_string(pid) + std::string(kStagingSuffix);
}

}  // namespace sonvex_core::config
