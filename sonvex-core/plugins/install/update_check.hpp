#pragma once
// Published manifests and the update check: each installed plugin that names an
// `updateUrl` is compared with the manifest published there; the list of plugins
// with a newer version is kept on the host as the last completed check's.
//
// Versions compare as semantic versions with build metadata as the last
// tie-break, so 1.0.0+1 is newer than 1.0.0.
//
// Thread: any; blocking network work, one request after the other, without a host
// lock held. Log target: sonvex_core::plugins::install.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/plugins/install/http_source.hpp"
#include "sonvex-core/plugins/install/update_info.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-plugin/manifest.hpp"

namespace sonvex_core::plugins::install {

// At most this much of a published manifest is read.
inline constexpr std::uint64_t kMaxRemoteManifestBytes = 1ull << 20;

// "fetch manifest: {}" (transport, status 400 to 599), "read manifest: {}" (the
// body), "invalid plugin manifest: {}".
[[nodiscard]] std::expected<sonvex_plugin::PluginManifest, std::string> fetch_manifest(
    HttpSource& client, std::string_view url);

// Stores the list on the host as the cached one. A plugin whose manifest cannot be
// fetched is warned about and fails the check ("update check failed for {id}: {why}",
// or "update check failed for {n} plugins: {id}: {why}; ..."), which then leaves the
// cache as it was; a plugin whose version does not parse is left out silently.
[[nodiscard]] std::expected<std::vector<PluginUpdateInfo>, std::string> check_updates(
    PluginHost& host, const ClientOptions& client = {std::chrono::seconds(5)});

// The last completed check's list; nothing before the first.
[[nodiscard]] std::optional<std::vector<PluginUpdateInfo>> cached_updates(const PluginHost& host);

}  // namespace sonvex_core::plugins::install
