#include "sonvex-core/plugins/install/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sonvex-core/plugins/install/downloads_dir.hpp"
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
  if (url.ends_with(".json")) url.resize(url.size() - 5);
  return url + ".zip";
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(err));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::generic_category().message(errno));
  return {};
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::expected<std::string, std::string> update(PluginHost& host, std::string_view id,
                                               const UpdateOptions& options) {
  const auto held = lock_plugin_id(id);
  std::string update_url;
  bool was_enabled = false;
  {
    auto manager = host.manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned().display());
    auto entry = (**manager)->entry(id);
    if (!entry) return std::unexpected(entry.error().display());
    if (!*entry) return std::unexpected(fmt::format("unknown plugin {}", id));
    if (!(*entry)->manifest.update_url) {
      return std::unexpected(fmt::format("plugin {} declares no updateUrl", id));
    }
    update_url = *(*entry)->manifest.update_url;
    was_enabled = (*entry)->enabled;
  }

  auto client = http_client(options.client);
  if (!client) return std::unexpected(client.error());
  auto published = fetch_manifest(**client, update_url);
  if (!published) return std::unexpected(published.error());
  if (published->id != id) {
    return std::unexpected(fmt::format("remote manifest id mismatch: {} != {}", published->id, id));
  }
  auto dir = ensure_downloads_dir();
  if (!dir) return std::unexpected(fmt::format("write temp zip: {}", dir.error()));
  const fs::path temp = *dir / fmt::format("sonvex-update-{}.zip", id);
  auto body = get_all(**client, archive_url(*published, update_url), options.max_archive_bytes);
  if (!body) {
    if (body.error().stage == HttpGetFailure::Stage::Stopped) {
      return std::unexpected(fmt::format("download update: archive is larger than {} bytes",
                                         options.max_archive_bytes));
    }
    return std::unexpected(fmt::format("download update: {}", body.error().text));
  }
  if (auto written = write_file(temp, *body); !written) {
    return std::unexpected(fmt::format("write temp zip: {}", written.error()));
  }
  body->clear();
  body->shrink_to_fit();
  auto archive = read_zip_manifest(temp, options.limits);
  if (!archive) return std::unexpected(archive.error());
  if (archive->manifest.id != id) {
    return std::unexpected(
        fmt::format("update archive contains {} instead of {}", archive->manifest.id, id));
  }

  if (auto disabled = host.disable(id); !disabled) {
    logger()->info("[plugins] {} was not running before update: {}", id,
                   disabled.error().display());
  }
  auto plugins_dir = host.ensure_plugins_dir();
  if (!plugins_dir) return std::unexpected(plugins_dir.error());
  const fs::path install_dir = *plugins_dir / std::string(id);
  const fs::path backup = *plugins_dir / fmt::format(".{}.previous", id);
  std::error_code ec;
  if (exists_no_follow(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return std::unexpected(fmt::format("remove stale backup: {}", ec.message()));
  }
  if (exists_no_follow(install_dir)) {
    fs::rename(install_dir, backup, ec);
    if (ec) return std::unexpected(fmt::format("back up old install: {}", ec.message()));
  }
  auto extracted = extract_zip(temp, *plugins_dir, options.limits);
  fs::remove(temp, ec);
  if (ec) logger()->warn("[plugins] failed to remove {}: {}", temp.string(), ec.message());

  if (extracted) {
    if (exists_no_follow(backup)) {
      fs::remove_all(backup, ec);
      if (ec)
        logger()->warn("[plugins] failed to remove backup {}: {}", backup.string(), ec.message());
    }
    {
      auto manager = host.manager().lock();
      if (!manager) return std::unexpected(host_lock_poisoned().display());
      if (auto registered = (**manager)->register_dir(install_dir); !registered) {
        return std::unexpected(registered.error().display());
      }
    }
    if (was_enabled) {
      if (auto enabled = host.enable(id); !enabled)
        return std::unexpected(enabled.error().display());
    }
    host.sync_chain_if_attached();
    return published->version;
  }

  if (exists_no_follow(backup)) {
    fs::rename(backup, install_dir, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("install update: {}; restore failed: {}", extracted.error(), ec.message()));
    }
  }
  if (was_enabled) {
    if (auto enabled = host.enable(id); !enabled) {
      logger()->warn("[plugins] failed to restart {} after rollback: {}", id,
                     enabled.error().display());
    }
  }
  host.sync_chain_if_attached();
  return std::unexpected(fmt::format("install update: {}", extracted.error()));
}

}  // namespace sonvex_core::plugins::install
