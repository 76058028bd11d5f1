#pragma once
// The relative path an archive entry's name may be written to inside the target
// folder. Names are read with the Windows path syntax, whatever the platform: "/"
// and "\" both separate, and a drive letter, a share or device prefix and a leading
// separator are dropped, so the result is always relative. ".." may only climb
// back over what the name itself added.
//
//   safe_entry_path("/etc/x")      -> "etc/x"
//   safe_entry_path("C:\\x")       -> "x"
//   safe_entry_path("a/../../x")   -> nullopt
//
// Thread: any; pure.
#include <filesystem>
#include <optional>
#include <string_view>

namespace sonvex_core::plugins::install {

// nullopt for an unsafe name (a NUL, or ".." above the top); an empty path for a
// name that names the top itself ("./", "/").
[[nodiscard]] std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

}  // namespace sonvex_core::plugins::install
