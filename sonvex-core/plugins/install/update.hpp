#pragma once
// Updating one installed plugin to what its `updateUrl` publishes now (also an
// equal or older version): the plugin is stopped, its folder moved aside as
// ".{id}.previous", the new archive unpacked in its place, and then either the
// backup is deleted and the plugin started again, or, when unpacking fails, the
// backup is put back and the old plugin started again.
//
// Thread: any; blocking network and file work. Updates and installations of one id
// run one at a time. Log target: sonvex_core::plugins::install.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/install/archive_install.hpp"
#include "sonvex-core/plugins/install/http_source.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"

namespace sonvex_core::plugins::install {

struct UpdateOptions {
  ClientOptions client{std::chrono::seconds(10)};  // each of the two requests
  std::uint64_t max_archive_bytes = 256ull << 20;  // held in memory
  ArchiveLimits limits;
};

// Answers the published version. Texts: "unknown plugin {}", "plugin {} declares no
// updateUrl", "http client: {}", fetch_manifest's, "remote manifest id mismatch: {}
// != {}", "download update: {}", "write temp zip: {}", read_zip_manifest's, "update
// archive contains {} instead of {}", "remove stale backup: {}", "back up old
// install: {}", "install update: {}", "install update: {}; restore failed: {}".
[[nodiscard]] std::expected<std::string, std::string> update(PluginHost& host, std::string_view id,
                                                             const UpdateOptions& options = {});

}  // namespace sonvex_core::plugins::install
