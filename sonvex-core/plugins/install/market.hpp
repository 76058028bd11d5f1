#pragma once
// Plugins offered by address: a preview from the remote manifest, and the archive's
// download into the downloads folder, resumed after a broken transfer, with
// progress reports and cancellation, then installed as an archive. The requested id
// names the download (its cancel flag, file and reports); the installed id is the
// archive's own.
//
//   auto id = install::install_from_url(host, "dev.x.gain", "https://…/gain.zip");
//   install::cancel_download("dev.x.gain");    // from another thread
//
// Thread: any; each installation blocks its caller for the whole transfer. Two
// installations of one requested id run one after the other.
// Log target: sonvex_core::plugins::install.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/install/archive_install.hpp"
#include "sonvex-core/plugins/install/http_source.hpp"
#include "sonvex-core/plugins/install/plugin_preview.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/session/event_sink.hpp"

namespace sonvex_core::plugins::install {

struct DownloadOptions {
  // A slow link may take long; a stalled one ends after 30 s without a byte.
  ClientOptions client{std::chrono::hours(2), std::nullopt, std::chrono::seconds(30), true};
  std::chrono::nanoseconds report_interval = std::chrono::milliseconds(200);
  ArchiveLimits limits;
};

// Where reports go: nowhere without a sink.
struct ProgressContext {
  std::shared_ptr<session::ServerEventSink> sink;
  std::string id;
};

// Resumes the file at `path` with a Range request when it holds bytes (a 206 answer
// appends, a 416 or any other success starts it again). Only https addresses are
// fetched ("拒绝下载插件：{}"). The cancel flag is looked at before each piece of at
// most 8192 bytes. Texts: "下载插件失败（清单可能已过期，请刷新市场后重试）：{}",
// "打开临时文件失败: {}", "读取插件包失败(网络中断): {}" (the file kept for resuming),
// "写入临时文件失败: {}", "下载已取消" (the file deleted).
[[nodiscard]] std::expected<void, std::string> download(HttpSource& client, std::string_view url,
                                                        const std::filesystem::path& path,
                                                        const std::atomic<bool>& cancel,
                                                        const ProgressContext& progress,
                                                        const DownloadOptions& options = {});

// `invalid plugin id "{}"` before anything else; the download's texts; then the
// archive installation's and the registration's, after which the downloaded file
// is gone. An archive of an installed plugin registers and enables that one as it is.
[[nodiscard]] std::expected<std::string, std::string> install_from_url(
    PluginHost& host, std::string_view id, std::string_view url,
    const DownloadOptions& options = {});

// Asks the running download of that id to stop; nothing when none runs.
void cancel_download(std::string_view id);

// The remote manifest as a preview; fetch_manifest's texts, "http client: {}".
[[nodiscard]] std::expected<PluginPreview, std::string> preview_from_url(
    std::string_view url, const ClientOptions& client = {std::chrono::seconds(5)});

}  // namespace sonvex_core::plugins::install
