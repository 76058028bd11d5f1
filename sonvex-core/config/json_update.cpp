/*
 * Carries out a read, change and write of one configuration file while holding a lock on its
 * directory. update_json reads the current object, hands it to the caller's change and saves the
 * result; bytes that are no JSON object are first moved away by keep_aside. merge_changed_members
 * is a helper for such changes: it carries over only what a caller altered on its copy, so values
 * stored by others in the meantime survive.
 */
#include "sonvex-core/config/json_update.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "sonvex-core/config/leftovers.hpp"
#include "sonvex-core/platform/file_lock.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::config {
namespace {

const auto& logger() {
  static auto l = sonvex_log::get("sonvex_core::config");
  return l;
}

constexpr int kMaxAsideTries = 100;

// Always UTC, 16 characters for a four-digit year, with no colons or blanks, so it fits into a
// file name.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::array<char, 32> text{};
  const auto n = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text.data(), n);
}

}  // namespace

std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path) {
  const auto base = path.string() + ".broken-" + utc_stamp();
  // The stamp is taken once, so the tries differ only in their ending: none, then -1 up to -99.
  for (int n = 0; n < kMaxAsideTries; ++n) {
    std::filesystem::path aside = n == 0 ? base : fmt::format("{}-{}", base, n);
    // No replace: an earlier kept file of the same second must survive too.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    // Only a taken name is worth another try; other errors end the search with the system's text.
    if (errno != EEXIST)
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return std::unexpected(std::string("too many kept files of this second"));
}

// With base {a:1, b:2}, wanted {a:1, b:3} and current {a:9, b:2}, the result is {a:9, b:3}.
// Members missing from wanted are not removed from current.
void merge_changed_members(Json& current, const Json& base, const Json& wanted) {
  if (!current.is_object()) current = Json::object();
  for (const auto& [key, value] : wanted.items()) {
    const auto before = base.find(key);
    if (before != base.end() && *before == value) continue;
    auto here = current.find(key);
    // Descends only when all three sides hold an object; otherwise the wanted value replaces the
    // current one whole.
    if (value.is_object() && before != base.end() && before->is_object() && here != current.end() &&
        here->is_object()) {
      merge_changed_members(*here, *before, value);
    } else {
      current[key] = value;
    }
  }
}

std::expected<void, std::string> update_json(std::string_view file_name, const JsonChange& change,
                                             FloatForm floats) {
  // Worked out once, so the lock, the clean-up and the file all refer to the same directory even
  // if the environment changes.
  const auto dir = config_dir();
  const auto path = dir / file_name;
  std::error_code ec;
  // Must come before the lock, which is taken on this directory.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create config dir failed: {}", ec.message()));
  // Held until the function returns, so it covers the save as well.
  auto lock = platform::FileLock::acquire(dir);
  if (!lock) return std::unexpected(fmt::format("lock {} failed: {}", file_name, lock.error()));
  remove_leftover_temp_files(dir);

  Json current;  // null: nothing to build on
  if (auto object = read_config_object(path); object) {
    if (*object) current = std::move(**object);
  } else if (!object.error().damaged) {
    // Not a file this program made (a folder, a FIFO, a link loop) or not one it may
    // read: whatever it is, it stays, and nothing is saved over it.
    return std::unexpected(
        fmt::format("{} cannot be read ({}); nothing was saved", file_name, object.error().reason));
  } else {
    auto aside = keep_aside(path);
    if (!aside) {
      return std::unexpected(fmt::format("keep {} aside failed: {} (it could not be read: {})",
                                         file_name, aside.error(), object.error().reason));
    }
    logger()->warn("[Config] {} could not be read ({}); kept it as {}", path.string(),
                   object.error().reason, aside->string());
  }
  auto next = change(current);
  if (!next) return std::unexpected(std::move(next.error()));
  return save_json_at(path, *next, floats);
}

}  // namespace sonvex_core::config
