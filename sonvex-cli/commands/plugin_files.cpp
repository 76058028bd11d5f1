/*
 * Reads files and walks project folders for the plugin commands. The two walks carry a path
 * relative to the root beside the full one and use device and inode to enter a folder once. They
 * differ on failure: collect_plugin_files works off a stack and passes over what it cannot read,
 * while collect_package_files recurses and returns the first listing error, so a package is not
 * silently incomplete.
 */
#include "sonvex-cli/commands/plugin_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sonvex-core/platform/utf8.hpp"

namespace sonvex_cli::commands {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
  auto text = sonvex_core::platform::repair_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  // On Linux a folder can be opened for reading and fails only at the first read, so it is
  // answered before the stream is tried.
  if (fs::is_directory(path, ec)) return std::unexpected(std::string("Is a directory"));
  std::ifstream in(path, std::ios::binary);
  // errno is taken right after the failed open, before another call can overwrite it.
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

namespace {

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// "a." and "gain.v2" count as having an extension, ".hidden" and "gain" do not.
bool has_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0;
}

// "x/gain" becomes "x/gain.dll", then "x/gain.so", then "x/gain.dylib", and the first that exists
// wins. A name such as "gain.v2" already has an extension and is tried only as it stands. If
// nothing is found, the path comes back as given, for use in a message.
EntryArtifact resolve_entry_artifact(const fs::path& path) {
  if (has_extension(path)) return {path, exists_followed(path)};
  for (const char* ext : {".dll", ".so", ".dylib"}) {
    fs::path candidate = path;
    candidate += ext;
    if (exists_followed(candidate)) return {candidate, true};
  }
  return {path, false};
}

// Follows links, so a link and its target have the same identity. That is what lets the walks
// recognize a folder reached by a second route.
std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::vector<PluginFile> collect_plugin_files(const fs::path& root,
                                             std::span<const std::string_view> skip_prefixes) {
  std::vector<PluginFile> files;
  std::set<FileId> walked;
  std::vector<std::pair<fs::path, fs::path>> stack{{root, {}}};  // (folder, relative)
  while (!stack.empty()) {
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    auto id = file_id(folder);
    // The root is recorded here too, so a link back to it is dropped when it comes off the stack.
    if (!id || !walked.insert(*id).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      const std::string name = path_text(path.filename());
      if (name.starts_with('.')) continue;
      fs::path rel = relative / path.filename();
      const std::string rel_text = path_text(rel);
      // Applies to folders as well: the prefix "target/" does not match the folder "target"
      // itself, which is entered, but drops whatever lies in it.
      if (std::any_of(skip_prefixes.begin(), skip_prefixes.end(),
                      [&](std::string_view p) { return rel_text.starts_with(p); })) {
        continue;
      }
      std::error_code kind_ec;
      if (fs::is_directory(path, kind_ec)) {
        stack.emplace_back(path, std::move(rel));
      } else {
        files.push_back({path, std::move(rel)});
      }
    }
  }
  return files;
}

namespace {

std::expected<void, std::string> walk_package_folder(PackageWalk& walk, const fs::path& folder,
                                                     const fs::path& relative) {
  // A folder without an identity is not skipped: the listing below then fails and supplies the
  // error text.
  if (auto id = file_id(folder)) {
    if (!walk.walked.insert(*id).second) return {};
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto& path = it->path();
    const std::string name = path_text(path.filename());
    // Compares the bare name, so "target" is left out at any depth, unlike the prefixes of the
    // other walk.
    if (name == "target" || name.starts_with('.')) continue;
    std::error_code kind_ec;
    if (fs::is_directory(path, kind_ec)) {
      if (auto walked = walk_package_folder(walk, path, relative / path.filename()); !walked) {
        return walked;
      }
      continue;
    }
    // The first test matters: two empty optionals compare equal, so without it an unset leave_out
    // would drop a dangling link.
    if (walk.leave_out && file_id(path) == walk.leave_out) continue;
    walk.files.push_back({path, path_text(relative / path.filename())});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check, so the error has to be picked up here.
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// The root is handled apart because its path relative to itself is ".", which would give names
// like "./main.wasm". Further calls with the same walk add to its files and skip folders already
// walked.
std::expected<void, std::string> collect_package_files(PackageWalk& walk, const fs::path& folder) {
  return walk_package_folder(
      walk, folder, folder == walk.root ? fs::path() : folder.lexically_relative(walk.root));
}

}  // namespace sonvex_cli::commands
