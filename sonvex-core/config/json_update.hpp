#pragma once
// Read, change and write one configuration file as a single step against every
// other writer (this process's threads and the other programs), so a save changes
// only what its caller changed, on top of what the file holds at that moment.
//
// A file whose bytes are no JSON object is never overwritten: it is renamed to
// "<name>.broken-<UTC time>" first and the new name is logged. Something that
// cannot be read at all (a folder, a FIFO, a link loop, a refused open) stays
// where it is and the update fails.
//
// Thread: any. Lock: the configuration directory itself (flock), taken for the
// whole step; callers may hold their own mutexes around it, never the reverse.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::config {

// Gets the file's current object (null when there is no file, or it was kept
// aside) and returns the value to store, or an error that ends the update.
using JsonChange = std::function<std::expected<Json, std::string>(const Json& current)>;

// Errors: "create config dir failed: {}", "lock {} failed: {}", "{} cannot be read
// ({}); nothing was saved", "keep {} aside failed: {}", the
// change's own, then those of save_json. After an error the file is as it was.
[[nodiscard]] std::expected<void, std::string> update_json(std::string_view file_name,
                                                           const JsonChange& change,
                                                           FloatForm floats = FloatForm::F32);

// Sets in current every member (nested objects member by member) in which wanted
// differs from base: the members a caller changed on its copy.
void merge_changed_members(Json& current, const Json& base, const Json& wanted);

// Renames what is at path to "<name>.broken-<UTC time>[-n]" without replacing
// anything; returns the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(
    const std::filesystem::path& path);

}  // namespace sonvex_core::config
