/*
 * Turns a folder or ZIP file chosen by the user into a registered plugin. import picks the
 * installer by the kind of source, and the id it answers, taken from the plugin and not from the
 * source's name, goes on to register_and_enable. That second step stands alone so that other
 * installers can end the same way.
 */
#include "sonvex-core/plugins/install/install.hpp"

#include <fmt/format.h>

#include <system_error>

#include "sonvex-core/plugins/install/folder_install.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

// Looks at the text after the last dot, so "a.tar.zip" and "Plugin.ZIP" count. A leading dot only
// marks a hidden file: ".zip" has no extension.
bool has_zip_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3) return false;
  constexpr std::string_view kZip = "zip";
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != kZip[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> import(PluginHost& host, const fs::path& source,
                                               const ArchiveLimits& limits) {
  std::error_code ec;
  // Follows links, so a link to a folder is installed as a folder.
  const auto status = fs::status(source, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(fmt::format("source not found: {}", source.string()));
  }
  auto plugins_dir = host.ensure_plugins_dir();
  if (!plugins_dir) return std::unexpected(plugins_dir.error());
  std::expected<std::string, std::string> id;
  // The folder test comes before the name test: a folder called "x.zip" is copied, not unpacked.
  if (fs::is_directory(status)) {
    id = install_from_dir(source, *plugins_dir);
  } else if (has_zip_extension(source)) {
    id = extract_zip(source, *plugins_dir, limits);
  } else {
    return std::unexpected(std::string("unsupported source: expected a directory or a .zip file"));
  }
  if (!id) return id;
  if (auto registered = register_and_enable(host, *plugins_dir, *id); !registered) {
    return std::unexpected(registered.error());
  }
  return id;
}

std::expected<void, std::string> register_and_enable(PluginHost& host, const fs::path& plugins_dir,
                                                     std::string_view id) {
  {
    // The block gives the manager's lock back before host.enable and the chain update, which are
    // calls into the host itself and must not run with it held.
    auto manager = host.manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned().display());
    auto registered = (**manager)->register_dir(plugins_dir / std::string(id));
    if (!registered) return std::unexpected(registered.error().display());
  }
  if (auto enabled = host.enable(id); !enabled) {
    logger()->warn("[plugins] auto-enable after install failed for {}: {}", id,
                   enabled.error().display());
  }
  host.sync_chain_if_attached();
  return {};
}

}  // namespace sonvex_core::plugins::install
