/*
 * Fetches and validates published manifests, and compares them with the installed plugins to find
 * newer versions. check_updates copies the entries under the manager lock, asks for one manifest
 * after the other without it, and collects failures instead of stopping at the first. Only a run
 * without failures reaches host.store_updates. Updating a single plugin goes through
 * fetch_manifest too.
 */
#include "sonvex-core/plugins/install/update_check.hpp"

#include <fmt/format.h>

#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/semver.hpp"

namespace sonvex_core::plugins::install {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

}  // namespace

std::expected<sonvex_plugin::PluginManifest, std::string> fetch_manifest(HttpSource& client,
                                                                         std::string_view url) {
  auto body = get_all(client, url, kMaxRemoteManifestBytes);
  if (!body) {
    const char* what =
        body.error().stage == HttpGetFailure::Stage::Request ? "fetch manifest" : "read manifest";
    return std::unexpected(fmt::format("{}: {}", what, body.error().text));
  }
  auto manifest = sonvex_plugin::manifest::parse_and_validate(*body);
  if (!manifest)
    return std::unexpected(fmt::format("invalid plugin manifest: {}", manifest.error()));
  return std::move(*manifest);
}

std::expected<std::vector<PluginUpdateInfo>, std::string> check_updates(
    PluginHost& host, const ClientOptions& options) {
  std::vector<sonvex_plugin::PluginEntry> entries;
  {
    auto manager = host.manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned().display());
    entries = (**manager)->entries();
  }
  auto client = http_client(options);
  if (!client) return std::unexpected(client.error());
  std::vector<PluginUpdateInfo> updates;
  std::vector<std::string> failures;
  for (const auto& entry : entries) {
    const auto& installed = entry.manifest;
    if (!installed.update_url) continue;
    const auto current = sonvex_plugin::semver::parse_version(installed.version);
    // Decided before the request, so an installed version that does not parse costs no network
    // work and cannot fail the check.
    if (!current) continue;
    auto published = fetch_manifest(**client, *installed.update_url);
    if (!published) {
      logger()->warn("[plugins] update check for {} failed: {}", installed.id, published.error());
      failures.push_back(fmt::format("{}: {}", installed.id, published.error()));
      // Goes on with the other plugins, so that the final text names each one that failed.
      continue;
    }
    const auto latest = sonvex_plugin::semver::parse_version(published->version);
    if (!latest) continue;
    // Strictly greater: published 1.1.0 against installed 1.0.0 is listed, while an equal or older
    // version is not.
    if (sonvex_plugin::semver::total_order(*latest, *current) > 0) {
      updates.push_back(
          {installed.id, installed.version, published->version, *installed.update_url});
    }
  }
  // A plugin that could not be asked may well have an update: the check failed, and
  // the cache keeps the last check that did not.
  if (failures.size() == 1) {
    return std::unexpected(fmt::format("update check failed for {}", failures.front()));
  }
  if (!failures.empty()) {
    std::string text = fmt::format("update check failed for {} plugins: ", failures.size());
    // The separator goes before each text but the first, so two failures read "a: x; b: y".
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i > 0 ? "; " : "") + failures[i];
    return std::unexpected(std::move(text));
  }
  // An empty list is stored as well: a check that found nothing new is a result, unlike no check
  // at all.
  host.store_updates(updates);
  return updates;
}

std::optional<std::vector<PluginUpdateInfo>> cached_updates(const PluginHost& host) {
  return host.cached_updates();
}

}  // namespace sonvex_core::plugins::install
