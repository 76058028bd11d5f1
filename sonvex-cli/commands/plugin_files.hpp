#pragma once
// The file work the plugin developer tools share: reading a file with the
// system's error text, the entry artifact's lookup and the two folder walks
// (install and the dev loop use collect_plugin_files, package its own walk).
//
// Both walks follow links to folders and walk a folder (same device and inode)
// only once, so a link cycle inside a project ends.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex_cli::commands {

// The path as text (invalid UTF-8 replaced), every "\" turned into "/".
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The whole file, or the system's text of the failure.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(
    const std::filesystem::path& path);

struct EntryArtifact {
  std::filesystem::path path;
  bool exists = false;
};
// A final component without extension tries ".dll", ".so" and ".dylib" in this
// order (on every system); otherwise the path itself. Links are followed.
[[nodiscard]] EntryArtifact resolve_entry_artifact(const std::filesystem::path& path);

// A "." after the first character of the final component ("a." has an empty one).
[[nodiscard]] bool has_extension(const std::filesystem::path& path);

// A file system object's identity (device, inode).
using FileId = std::pair<dev_t, ino_t>;
[[nodiscard]] std::optional<FileId> file_id(const std::filesystem::path& path);

// Every file below root, by a stack of folders (listing order within one folder).
// Entries whose name begins with "." and entries whose relative path ("/"
// separators) begins with one of the prefixes are left out; folders and entries
// that cannot be read are left out silently.
struct PluginFile {
  std::filesystem::path full;
  std::filesystem::path relative;  // to the root
};
[[nodiscard]] std::vector<PluginFile> collect_plugin_files(
    const std::filesystem::path& root, std::span<const std::string_view> skip_prefixes = {});

struct PackageFile {
  std::filesystem::path full;
  std::string name;  // relative to the root, "/" separators
};

// The walk of one folder of a package, depth first in listing order; "target"
// and names beginning with "." are left out. `walked` holds the folders already
// walked; `leave_out` is a file never to add (the archive being written).
struct PackageWalk {
  std::filesystem::path root;
  std::set<FileId> walked;
  std::optional<FileId> leave_out;
  std::vector<PackageFile> files;
};
[[nodiscard]] std::expected<void, std::string> collect_package_files(
    PackageWalk& walk, const std::filesystem::path& folder);

}  // namespace sonvex_cli::commands
