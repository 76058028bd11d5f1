#pragma once
// Updating one installed plugin to what its `updateUrl` publishes now (also an
// equal or older version): the plugin is stopped, its folder moved aside as
// ".{id}.previous", the new archive unpacked in its place, and then either the
// backup is deleted and the plugin started again, or, when unpacking, registering
// or starting the new one fails, the backup is put back and the old plugin started
// again: every failure leaves the plugin enabled when it was. Both addresses must be
// https. The archive streams to the downloads folder; a broken transfer is resumed
// by the next update of that plugin, a completed one is deleted after the attempt.
//
// Thread: any; blocking network and file work. Updates and installations of one id
// run one at a time. Log target: sonvex_core::plugins::install.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/install/archive_install.hpp"
#include "sonvex-core/plugins/install/http_source.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"

namespace sonvex_core::plugins::install {

struct UpdateOptions {
  // Each of the two requests: a slow link may take long, a stalled one ends after
  // 30 s without a byte. Only https is spoken.
  ClientOptions client{std::chrono::hours(2), std::nullopt, std::chrono::seconds(30), true};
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
