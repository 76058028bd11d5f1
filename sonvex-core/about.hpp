#pragma once
// Values for the desktop program's outbound queries that are not part of the
// configuration files (service credentials among them): taken from a local
// properties file when it names the key, otherwise from the environment.
// Values are secrets; nothing here logs them and callers must not either.
//
// Thread: any.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex_core::about {

// "../../local.properties", relative to the working directory.
[[nodiscard]] std::filesystem::path local_properties_path();

// The value of the first line of text (lines end at "\n", a "\r" before it is
// dropped) that is the key, optional blanks or tabs, "=" and the value; the value
// is what follows the first "=", trimmed of white space at both ends. A line that
// only begins with the key (a longer name) does not answer. Nothing when no line
// answers or the key is empty.
[[nodiscard]] std::optional<std::string> find_property(std::string_view text, std::string_view key);

// The key's value from the properties file; else the environment variable named
// by the key when it is set and valid UTF-8, unchanged; else "". Never fails.
[[nodiscard]] std::string read_local_property(std::string_view key);

}  // namespace sonvex_core::about
