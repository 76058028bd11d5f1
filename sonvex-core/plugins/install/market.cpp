/*
 * Installs a plugin from a market address: the archive is downloaded to a file named after the
 * requested id, unpacked, and handed to the host to be registered and enabled. ActiveDownloads
 * links the two sides of a cancel, as cancel_download sets a flag that the running transfer reads.
 * The partial file outlives a failed download, so that the next attempt can resume it, but not an
 * attempt to unpack it. preview_from_url stands apart and only fetches a manifest to show.
 */
#include "sonvex-core/plugins/install/market.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "sonvex-core/plugins/install/downloads_dir.hpp"
#include "sonvex-core/plugins/install/file_download.hpp"
#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/install_lock.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/json_text.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

// One text per kind of failure, with the underlying error in the braces; kCancelled has no more to
// tell. kOpenFailed also serves when the downloads folder cannot be made ready.
constexpr const char* kRequestFailed = "下载插件失败（清单可能已过期，请刷新市场后重试）：{}";
constexpr const char* kOpenFailed = "打开临时文件失败: {}";
constexpr const char* kReadFailed = "读取插件包失败(网络中断): {}";
constexpr const char* kWriteFailed = "写入临时文件失败: {}";
constexpr const char* kCancelled = "下载已取消";
constexpr const char* kRefused = "拒绝下载插件：{}";

// The running market downloads' cancel flags, by requested id.
class ActiveDownloads {
 public:
  static ActiveDownloads& instance() {
    static ActiveDownloads downloads;
    return downloads;
  }
  // The flag is shared between the table and the download, so it stays valid for the transfer even
  // after its entry is replaced or removed.
  std::shared_ptr<std::atomic<bool>> add(std::string_view id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_[std::string(id)] = flag;
    return flag;
  }
  // Only the entry of this download: a newer one of the same id stays.
  void remove(std::string_view id, const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard lock(mutex_);
    if (auto it = flags_.find(id); it != flags_.end() && it->second == flag) flags_.erase(it);
  }
  // An id without a running download is ignored. The flag is only set here; the transfer notices
  // it before its next piece and ends by itself.
  void cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true);
  }

 private:
  runtime::RankedMutex<runtime::LockRank::Leaf> mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> flags_;
};

// A file that is already gone is no error for fs::remove and gives no warning.
void remove_or_warn(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) logger()->warn("[plugins] failed to remove {}: {}", path.string(), ec.message());
}

}  // namespace

std::expected<void, std::string> download(HttpSource& client, std::string_view url,
                                          const fs::path& path, const std::atomic<bool>& cancel,
                                          const ProgressContext& progress,
                                          const DownloadOptions& options) {
  // Checked before anything is sent or the file is opened.
  if (auto https = require_https(url); !https) {
    return std::unexpected(fmt::format(kRefused, https.error()));
  }
  FileProgressHandler report;
  if (progress.sink) {
    // Captures progress by reference, which is enough because download_to_file blocks and the
    // handler is not used after it returns. Without a sink the handler stays empty.
    report = [&](const FileProgress& p) {
      progress.sink->plugin_download_progress({progress.id, p.downloaded, p.total, p.done});
    };
  }
  auto got = download_to_file(client, url, path, cancel, report, options.report_interval);
  if (got) return {};
  using Kind = FileDownloadFailure::Kind;
  switch (got.error().kind) {
    case Kind::Request:
      return std::unexpected(fmt::format(kRequestFailed, got.error().text));
    case Kind::Open:
      return std::unexpected(fmt::format(kOpenFailed, got.error().text));
    case Kind::Read:
      return std::unexpected(fmt::format(kReadFailed, got.error().text));
    case Kind::Write:
      return std::unexpected(fmt::format(kWriteFailed, got.error().text));
    case Kind::Cancelled:
      break;
  }
  return std::unexpected(std::string(kCancelled));
}

std::expected<std::string, std::string> install_from_url(PluginHost& host, std::string_view id,
                                                         std::string_view url,
                                                         const DownloadOptions& options) {
  // The id becomes part of a lock key and of a file name below, so it is checked before either
  // use. A refused id may hold any characters and is quoted as JSON for the message.
  if (!sonvex_plugin::manifest::is_valid_plugin_id(id)) {
    std::string quoted;
    sonvex_plugin::json::append_string(quoted, id);
    return std::unexpected(fmt::format("invalid plugin id {}", quoted));
  }
  // One download per requested id: they would share the file. Its own key space,
  // taken before any plugin id's, so the two kinds never wait on each other in a cycle.
  const auto held = lock_plugin_id(fmt::format("download:{}", id));
  auto& downloads = ActiveDownloads::instance();
  // Added only once the lock is held, so two downloads of one id do not replace each other's flag.
  const auto flag = downloads.add(id);
  auto dir = ensure_downloads_dir();
  if (!dir) {
    downloads.remove(id, flag);
    return std::unexpected(fmt::format(kOpenFailed, dir.error()));
  }
  // The name depends on the id alone, so a later attempt finds the partial file again and resumes
  // it.
  const fs::path path = *dir / fmt::format("sonvex-market-{}.zip", id);
  ProgressContext progress{nullptr, std::string(id)};
  if (auto controls = host.controls()) progress.sink = controls->events;
  std::expected<void, std::string> fetched;
  ClientOptions client_options = options.client;
  // Overrides whatever the caller's options say, so that redirects are held to https too; the
  // address itself is checked in download.
  client_options.https_only = true;
  if (auto client = http_client(client_options); !client) {
    fetched = std::unexpected(client.error());
  } else {
    fetched = download(**client, url, path, *flag, progress, options);
  }
  // From here on a cancel has no effect: unpacking and registering run to their end.
  downloads.remove(id, flag);
  // Returns before the removal below, which keeps the partial file for the next attempt.
  if (!fetched) return std::unexpected(fetched.error());

  // Wrapped in a lambda so that its early returns still reach the removal of the archive; a
  // complete file that failed to unpack would otherwise be taken up again by the next download.
  std::expected<std::string, std::string> installed =
      [&]() -> std::expected<std::string, std::string> {
    auto plugins_dir = host.ensure_plugins_dir();
    if (!plugins_dir) return std::unexpected(plugins_dir.error());
    std::string installed_id;
    if (auto extracted = extract_zip_or_existing(path, *plugins_dir, options.limits)) {
      installed_id = std::move(*extracted);
    } else if (extracted.error().already_installed) {
      auto read = read_zip_manifest(path, options.limits);
      if (!read) return std::unexpected(read.error());
      installed_id = read->manifest.id;
    } else {
      return std::unexpected(std::move(extracted.error().text));
    }
    if (auto registered = register_and_enable(host, *plugins_dir, installed_id); !registered) {
      return std::unexpected(registered.error());
    }
    return installed_id;
  }();
  remove_or_warn(path);
  return installed;
}

void cancel_download(std::string_view id) { ActiveDownloads::instance().cancel(id); }

// Takes no host, so nothing is registered or enabled; the first step that fails gives the error
// text.
std::expected<PluginPreview, std::string> preview_from_url(std::string_view url,
                                                           const ClientOptions& options) {
  auto client = http_client(options);
  if (!client) return std::unexpected(client.error());
  auto manifest = fetch_manifest(**client, url);
  if (!manifest) return std::unexpected(manifest.error());
  return make_preview(*manifest);
}

}  // namespace sonvex_core::plugins::install
