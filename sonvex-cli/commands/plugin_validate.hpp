#pragma once
// `plugin validate` and `plugin install`: a project folder's manifest checked as
// the program reads it, and the folder copied into the plugins folder.
#include <expected>
#include <filesystem>
#include <string>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// Prints the report ("OK  id=…", capabilities, kind and lists, the entry) and
// fails when the manifest does not validate or the entry artifact is missing.
// With `json`, the report is one JSON object on one line instead, printed also on
// failure: {"ok":true,"id",…,"entry","entryExists":true} or {"ok":false,"error":…}
// (with the manifest's fields when it validated).
[[nodiscard]] std::expected<void, std::string> plugin_validate(const std::filesystem::path& dir,
                                                               const Console& console,
                                                               bool json = false);

// Copies every file of the project (names beginning with "." left out) into the
// plugins folder's folder named by the id, then checks the entry artifact there.
// Each file is written to a temporary name beside its destination and renamed
// over it: a library that a running program has loaded keeps its old file.
// Nothing is removed; the state file is not touched.
[[nodiscard]] std::expected<void, std::string> plugin_install(const std::filesystem::path& dir,
                                                              const Console& console);

}  // namespace sonvex_cli::commands
