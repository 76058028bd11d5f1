#pragma once
// Installing a plugin from a folder or a ZIP archive chosen by the user, and handing
// a freshly installed plugin to the host, which registers and enables it.
//
//   auto id = install::import(host, "/home/me/Downloads/gain.zip");
//
// Thread: any; blocking. Log target: sonvex_core::plugins::install.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/install/archive_install.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"

namespace sonvex_core::plugins::install {

// A folder is copied, a file whose extension is "zip" in any letter case unpacked;
// then registered and enabled. "source not found: {}", "unsupported source: expected
// a directory or a .zip file", the installers' texts, the registration's.
[[nodiscard]] std::expected<std::string, std::string> import(PluginHost& host,
                                                             const std::filesystem::path& source,
                                                             const ArchiveLimits& limits = {});

// Registers plugins_dir/{id} with the host's manager (the host's lock text or the
// plugin error's), then enables it: a failure to enable is only a warning, the
// installation stands. The live chain is rewritten either way when controls are
// attached.
[[nodiscard]] std::expected<void, std::string> register_and_enable(
    PluginHost& host, const std::filesystem::path& plugins_dir, std::string_view id);

}  // namespace sonvex_core::plugins::install
