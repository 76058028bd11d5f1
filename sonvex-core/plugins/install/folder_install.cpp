/*
 * Copies a plugin folder into the plugins folder under its manifest's id, leaving either a
 * complete copy or a reported error. install_from_dir reads the manifest first, because the id
 * names both the lock and the target; copy_dir then fixes the real path of the source, and
 * copy_tree walks it recursively, measuring links against that path.
 */
#include "sonvex-core/plugins/install/folder_install.hpp"

#include <fmt/format.h>

#include <system_error>

#include "sonvex-core/plugins/install/install_lock.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

// Compares whole path components, not characters: with root /a/b, /a/b/c lies within, /a/bc does
// not, and /a fails because it runs out first. Both paths must already be resolved, since a ".."
// would be compared as a plain name.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to,
                                           const fs::path& root) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path& source = it->path();
    const fs::path dest = to / source.filename();
    // Asked before is_directory, which follows links: a link to a folder would otherwise be walked
    // like a real one, out of the root or round in a circle.
    const bool is_link = it->is_symlink(ec);
    if (ec) return std::unexpected(ec.message());
    if (is_link) {
      const fs::path resolved = fs::weakly_canonical(source, ec);
      if (ec || !lies_within(resolved, root)) {
        logger()->warn("[plugins] skipping link outside the plugin folder {}", source.string());
        continue;
      }
    } else if (it->is_directory(ec)) {
      if (auto done = copy_tree(source, dest, root); !done) return done;
      continue;
    }
    if (ec) return std::unexpected(ec.message());
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Resolved once for the whole walk, as link targets are compared in resolved form; a source
  // reached through a link would otherwise share no prefix with its own files.
  const fs::path root = fs::canonical(from, ec);
  if (ec) return std::unexpected(ec.message());
  return copy_tree(from, to, root);
}

std::expected<std::string, std::string> install_from_dir(const fs::path& source,
                                                         const fs::path& plugins_dir) {
  auto manifest = sonvex_plugin::manifest::load_from_dir(source);
  if (!manifest) return std::unexpected(fmt::format("invalid plugin: {}", manifest.error()));
  const std::string& id = manifest->id;
  const auto held = lock_plugin_id(id);
  const fs::path target = plugins_dir / id;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under this name counts as
  // installed. The id's lock is held from here until the copy ends.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    return std::unexpected(fmt::format("plugin {} already installed", id));
  }
  if (auto copied = copy_dir(source, target); !copied) {
    // The whole target may go: the test above found nothing there.
    fs::remove_all(target, ec);
    if (ec) {
      logger()->warn("[plugins] failed to remove partial install {}: {}", target.string(),
                     ec.message());
    }
    return std::unexpected(fmt::format("copy failed: {}", copied.error()));
  }
  return id;
}

}  // namespace sonvex_core::plugins::install
