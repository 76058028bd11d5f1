/*
 * Replaces one installed plugin in stages, ordered so that the installed one stays untouched until
 * a complete archive with the right id is at hand. Reading the entry, fetching the manifest and
 * downloading come before the disable; then follow the move to the backup, unpacking, registering
 * and enabling, with a rollback that undoes them. The id lock spans the whole call, while the
 * manager lock is taken only in short blocks and is not held during the network work.
 */
#include "sonvex-core/plugins/install/update.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "sonvex-core/plugins/install/downloads_dir.hpp"
#include "sonvex-core/plugins/install/file_download.hpp"
#include "sonvex-core/plugins/install/http_source.hpp"
#include "sonvex-core/plugins/install/install_lock.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

// The published downloadUrl, else updateUrl with a final ".json" replaced by ".zip"
// (".zip" appended when it has none).
std::string archive_url(const sonvex_plugin::PluginManifest& published,
                        std::string_view update_url) {
  if (published.download_url) return *published.download_url;
  std::string url(update_url);
  // files/p.json loses its 5 last characters and becomes files/p.zip; files/p has nothing to lose
  // and becomes files/p.zip as well.
  if (url.ends_with(".json")) url.resize(url.size() - 5);
  return url + ".zip";
}

// Looks at a link itself, so a dangling symlink counts as existing. A status that cannot be read
// counts as existing too, which leaves the error to be reported by the remove or rename that
// follows.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::expected<std::string, std::string> update(PluginHost& host, std::string_view id,
                                               const UpdateOptions& options) {
  // Declared first and so released last: the temp file below, whose name depends only on the id,
  // is also removed under this lock.
  const auto held = lock_plugin_id(id);
  std::string update_url;
  bool was_enabled = false;
  {
    auto manager = host.manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned().display());
    auto entry = (**manager)->entry(id);
    if (!entry) return std::unexpected(entry.error().display());
    // Two levels of failure: the outer one is an error of the lookup, the inner one an id that is
    // not there.
    if (!*entry) return std::unexpected(fmt::format("unknown plugin {}", id));
    if (!(*entry)->manifest.update_url) {
      return std::unexpected(fmt::format("plugin {} declares no updateUrl", id));
    }
    update_url = *(*entry)->manifest.update_url;
    // Must be read before host.disable below, since the restart and the rollback go by the state
    // found at the start.
    was_enabled = (*entry)->enabled;
  }

  if (auto https = require_https(update_url); !https) {
    return std::unexpected(fmt::format("fetch manifest: {}", https.error()));
  }
  ClientOptions client_options = options.client;
  // Set whatever the caller passed; require_https checks the two addresses by themselves, this
  // binds the client as well.
  client_options.https_only = true;
  auto client = http_client(client_options);
  if (!client) return std::unexpected(client.error());
  auto published = fetch_manifest(**client, update_url);
  if (!published) return std::unexpected(published.error());
  // Checked before anything large is fetched. The archive is a separate download, so its own
  // manifest is checked against the id again further down.
  if (published->id != id) {
    return std::unexpected(fmt::format("remote manifest id mismatch: {} != {}", published->id, id));
  }
  const std::string zip_url = archive_url(*published, update_url);
  if (auto https = require_https(zip_url); !https) {
    return std::unexpected(fmt::format("download update: {}", https.error()));
  }
  auto dir = ensure_downloads_dir();
  if (!dir) return std::unexpected(fmt::format("write temp zip: {}", dir.error()));
  // The name is the same on each attempt for an id, which is how the next update finds a partial
  // file to resume.
  const fs::path temp = *dir / fmt::format("sonvex-update-{}.zip", id);
  // A broken transfer leaves the file for the next attempt to resume.
  const std::atomic<bool> never_cancelled{false};
  // The returns in this block run before remove_temp exists, and that is what keeps the partial
  // file.
  if (auto got = download_to_file(**client, zip_url, temp, never_cancelled); !got) {
    using Kind = FileDownloadFailure::Kind;
    // Trouble with the local file gets the same prefix as a missing downloads folder; other kinds
    // count as the transfer's failure.
    if (got.error().kind == Kind::Open || got.error().kind == Kind::Write) {
      return std::unexpected(fmt::format("write temp zip: {}", got.error().text));
    }
    return std::unexpected(fmt::format("download update: {}", got.error().text));
  }
  // The transfer is complete: whatever follows, the next attempt starts afresh
  // rather than resuming onto a finished (or wrong) archive.
  struct RemoveTemp {
    const fs::path& path;
    // Uses the error code form because a destructor must not throw; the result of the update is
    // already decided, so a failed removal is only logged.
    ~RemoveTemp() {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) logger()->warn("[plugins] failed to remove {}: {}", path.string(), ec.message());
    }
  } remove_temp{temp};
  // Read before the plugin is stopped, so an unreadable or foreign archive fails while the old
  // version keeps running.
  auto archive = read_zip_manifest(temp, options.limits);
  if (!archive) return std::unexpected(archive.error());
  if (archive->manifest.id != id) {
    return std::unexpected(
        fmt::format("update archive contains {} instead of {}", archive->manifest.id, id));
  }

  // A failure is logged and the update goes on: a plugin that was not running can still be
  // replaced.
  if (auto disabled = host.disable(id); !disabled) {
    logger()->info("[plugins] {} was not running before update: {}", id,
                   disabled.error().display());
  }
  // From here on every failure starts the plugin again when it was enabled.
  auto restarted = [&](std::string error) -> std::expected<std::string, std::string> {
    // A plugin that was disabled at the start stays stopped. When the restart fails too, that is
    // only logged and the caller still gets the first error.
    if (was_enabled) {
      if (auto enabled = host.enable(id); !enabled) {
        logger()->warn("[plugins] failed to restart {} after rollback: {}", id,
                       enabled.error().display());
      }
    }
    host.sync_chain_if_attached();
    return std::unexpected(std::move(error));
  };
  auto plugins_dir = host.ensure_plugins_dir();
  if (!plugins_dir) return restarted(plugins_dir.error());
  const fs::path install_dir = *plugins_dir / std::string(id);
  // Lies beside install_dir in the same folder, so moving the plugin aside and back is a rename
  // and not a copy.
  const fs::path backup = *plugins_dir / fmt::format(".{}.previous", id);
  std::error_code ec;
  // A backup can be left over when an earlier update could not delete it. It has to go first, as a
  // folder cannot be renamed onto one that is not empty.
  if (exists_no_follow(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return restarted(fmt::format("remove stale backup: {}", ec.message()));
  }
  // With no old folder no backup is made, and the rollback below then has nothing to put back.
  if (exists_no_follow(install_dir)) {
    fs::rename(install_dir, backup, ec);
    if (ec) return restarted(fmt::format("back up old install: {}", ec.message()));
  }
  // The new files, registered and (when the old one ran) started; a failure text.
  auto install_new = [&]() -> std::expected<void, std::string> {
    if (auto extracted = extract_zip(temp, *plugins_dir, options.limits); !extracted) {
      return std::unexpected(extracted.error());
    }
    {
      // The scope ends before host.enable, so the manager lock is not held during that call.
      auto manager = host.manager().lock();
      if (!manager) return std::unexpected(host_lock_poisoned().display());
      if (auto registered = (**manager)->register_dir(install_dir); !registered) {
        return std::unexpected(registered.error().display());
      }
    }
    if (was_enabled) {
      if (auto enabled = host.enable(id); !enabled) {
        return std::unexpected(enabled.error().display());
      }
    }
    return {};
  };

  if (auto installed = install_new(); !installed) {
    // Back to the old files and the old entry.
    fs::remove_all(install_dir, ec);
    // The partly unpacked folder was removed just before, because the rename would fail on a
    // folder with files in it.
    if (exists_no_follow(backup)) {
      fs::rename(backup, install_dir, ec);
      if (ec) {
        return std::unexpected(
            fmt::format("install update: {}; restore failed: {}", installed.error(), ec.message()));
      }
    }
    // The new version may have been registered before its start failed, so the old folder is
    // registered again before restarted enables the id. The result is dropped, since the
    // installation error is the one to report.
    if (auto manager = host.manager().lock(); manager && exists_no_follow(install_dir)) {
      (void)(**manager)->register_dir(install_dir);
    }
    return restarted(fmt::format("install update: {}", installed.error()));
  }
  // The new version is in place by now, so a backup that cannot be deleted is no failure; the next
  // update removes it as stale.
  if (exists_no_follow(backup)) {
    fs::remove_all(backup, ec);
    if (ec)
      logger()->warn("[plugins] failed to remove backup {}: {}", backup.string(), ec.message());
  }
  host.sync_chain_if_attached();
  return published->version;
}

}  // namespace sonvex_core::plugins::install
