#include "sonvex-core/plugins/install/market.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "sonvex-core/plugins/install/downloads_dir.hpp"
#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/install_lock.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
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

constexpr std::size_t kReadBytes = 8192;
constexpr const char* kRequestFailed = "下载插件失败（清单可能已过期，请刷新市场后重试）：{}";
constexpr const char* kOpenFailed = "打开临时文件失败: {}";
constexpr const char* kReadFailed = "读取插件包失败(网络中断): {}";
constexpr const char* kWriteFailed = "写入临时文件失败: {}";
constexpr const char* kCancelled = "下载已取消";

std::string io_text(int err) { return std::generic_category().message(err); }

// The running market downloads' cancel flags, by requested id.
class ActiveDownloads {
 public:
  static ActiveDownloads& instance() {
    static ActiveDownloads downloads;
    return downloads;
  }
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
  void cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> flags_;
};

// The size of a regular file at the path (a link is not followed), else 0.
std::uint64_t existing_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

class Transfer {
 public:
  Transfer(const fs::path& path, const std::atomic<bool>& cancel, const ProgressContext& progress,
           const DownloadOptions& options)
      : path_(path), cancel_(cancel), progress_(progress), options_(options) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool on_head(const HttpHead& head, std::uint64_t existing) {
    const bool resumed = head.status == 206 && existing > 0;
    const int flags = resumed ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
    fd_ = ::open(path_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return stop(fmt::format(kOpenFailed, io_text(errno)));
    downloaded_ = resumed ? existing : 0;
    total_ = downloaded_ + head.content_length.value_or(0);
    last_report_ = std::chrono::steady_clock::now();
    return true;
  }

  bool on_body(std::span<const char> data) {
    while (!data.empty()) {
      if (cancel_.load()) return stop(kCancelled, true);
      const auto piece = data.first(std::min(data.size(), kReadBytes));
      data = data.subspan(piece.size());
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n = ::write(fd_, piece.data() + at, piece.size() - at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return stop(fmt::format(kWriteFailed, io_text(errno)));
        }
        at += static_cast<std::size_t>(n);
      }
      downloaded_ += piece.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report_ > options_.report_interval) {
        report(false);
        last_report_ = now;
      }
    }
    return true;
  }

  // After the body's end.
  std::expected<void, std::string> finish() {
    if (cancel_.load()) {
      stop(kCancelled, true);
      return fail();
    }
    report(true);
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(fmt::format(kWriteFailed, io_text(errno)));
    }
    return {};
  }

  std::expected<void, std::string> fail() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (cancelled_) {
      std::error_code ec;
      fs::remove(path_, ec);
      if (ec) logger()->warn("[plugins] failed to remove cancelled download: {}", ec.message());
    }
    return std::unexpected(error_);
  }

 private:
  bool stop(std::string text, bool cancelled = false) {
    error_ = std::move(text);
    cancelled_ = cancelled;
    return false;
  }
  void report(bool done) const {
    if (progress_.sink) {
      progress_.sink->plugin_download_progress({progress_.id, downloaded_, total_, done});
    }
  }

  const fs::path& path_;
  const std::atomic<bool>& cancel_;
  const ProgressContext& progress_;
  const DownloadOptions& options_;
  int fd_ = -1;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point last_report_;
  std::string error_;
  bool cancelled_ = false;
};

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
  const std::uint64_t existing = existing_length(path);
  Transfer transfer(path, cancel, progress, options);
  auto got = client.get(
      url, existing, [&](const HttpHead& head) { return transfer.on_head(head, existing); },
      [&](std::span<const char> data) { return transfer.on_body(data); });
  if (got) return transfer.finish();
  switch (got.error().stage) {
    case HttpGetFailure::Stage::Request:
      return std::unexpected(fmt::format(kRequestFailed, got.error().text));
    case HttpGetFailure::Stage::Body:
      transfer.fail();
      return std::unexpected(fmt::format(kReadFailed, got.error().text));
    case HttpGetFailure::Stage::Stopped:
      break;
  }
  return transfer.fail();
}

std::expected<std::string, std::string> install_from_url(PluginHost& host, std::string_view id,
                                                         std::string_view url,
                                                         const DownloadOptions& options) {
  if (!sonvex_plugin::manifest::is_valid_plugin_id(id)) {
    std::string quoted;
    sonvex_plugin::json::append_string(quoted, id);
    return std::unexpected(fmt::format("invalid plugin id {}", quoted));
  }
  // One download per requested id: they would share the file. Its own key space,
  // taken before any plugin id's, so the two kinds never wait on each other in a cycle.
  const auto held = lock_plugin_id(fmt::format("download:{}", id));
  auto& downloads = ActiveDownloads::instance();
  const auto flag = downloads.add(id);
  auto dir = ensure_downloads_dir();
  if (!dir) {
    downloads.remove(id, flag);
    return std::unexpected(fmt::format(kOpenFailed, dir.error()));
  }
  const fs::path path = *dir / fmt::format("sonvex-market-{}.zip", id);
  ProgressContext progress{nullptr, std::string(id)};
  if (auto controls = host.controls()) progress.sink = controls->events;
  std::expected<void, std::string> fetched;
  if (auto client = http_client(options.client); !client) {
    fetched = std::unexpected(client.error());
  } else {
    fetched = download(**client, url, path, *flag, progress, options);
  }
  downloads.remove(id, flag);
  if (!fetched) return std::unexpected(fetched.error());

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

std::expected<PluginPreview, std::string> preview_from_url(std::string_view url,
                                                           const ClientOptions& options) {
  auto client = http_client(options);
  if (!client) return std::unexpected(client.error());
  auto manifest = fetch_manifest(**client, url);
  if (!manifest) return std::unexpected(manifest.error());
  return make_preview(*manifest);
}

}  // namespace sonvex_core::plugins::install
