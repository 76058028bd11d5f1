/*
 * Downloads a URL into a file and continues a partial one when the server agrees. download_to_file
 * measures what is already there and asks the client for the rest; the client then calls
 * Transfer's on_head, which opens the file, and on_body, which writes and reports. A handler that
 * returns false ends the request, and its reason waits in error_ until fail() returns it. A
 * cancelled download is deleted, while other failures leave the file for a later attempt to
 * resume.
 */
#include "sonvex-core/plugins/install/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

constexpr std::size_t kReadBytes = 8192;
constexpr long kRangeNotSatisfiable = 416;

using Kind = FileDownloadFailure::Kind;

std::string io_text(int err) { return std::generic_category().message(err); }

// The size of a regular file at the path (a link is not followed), else 0.
std::uint64_t existing_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Owns the descriptor and counts one download. Path, cancel flag and report handler are references
// and must outlive it.
class Transfer {
 public:
  Transfer(const fs::path& path, const std::atomic<bool>& cancel, const FileProgressHandler& report,
           std::chrono::nanoseconds interval)
      : path_(path), cancel_(cancel), report_(report), interval_(interval) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool on_head(const HttpHead& head, std::uint64_t existing) {
    // Only status 206 means that the body continues the file. With 1000 bytes present, a 206
    // announcing 500 more starts at 1000 of 1500; any other status accepted here starts over at 0
    // in an emptied file.
    const bool resumed = head.status == 206 && existing > 0;
    // Appending goes without O_CREAT: if the file has vanished meanwhile, the open fails instead
    // of storing the tail as a whole file.
    const int flags = resumed ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
    fd_ = ::open(path_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return stop(Kind::Open, io_text(errno));
    downloaded_ = resumed ? existing : 0;
    // Without a content length the total is just the starting count, so later reports can show
    // more downloaded than the total.
    total_ = downloaded_ + head.content_length.value_or(0);
    last_report_ = std::chrono::steady_clock::now();
    return true;
  }

  bool on_body(std::span<const char> data) {
    while (!data.empty()) {
      if (cancel_.load()) return stop(Kind::Cancelled, "cancelled");
      // Large bodies are cut up so that the cancel flag is read often: 20000 bytes become pieces
      // of 8192, 8192 and 3616.
      const auto piece = data.first(std::min(data.size(), kReadBytes));
      data = data.subspan(piece.size());
      // A write may take only part of the piece, so the rest is offered again.
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n = ::write(fd_, piece.data() + at, piece.size() - at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return stop(Kind::Write, io_text(errno));
        }
        at += static_cast<std::size_t>(n);
      }
      downloaded_ += piece.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report_ > interval_) {
        report(false);
        last_report_ = now;
      }
    }
    return true;
  }

  // After the body's end.
  std::expected<void, FileDownloadFailure> finish() {
    // Catches a cancel that came after the last piece was checked.
    if (cancel_.load()) {
      stop(Kind::Cancelled, "cancelled");
      return fail();
    }
    report(true);
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(FileDownloadFailure{Kind::Write, io_text(errno)});
    }
    return {};
  }

  // The failure a handler stopped with, or the one given.
  std::expected<void, FileDownloadFailure> fail(std::optional<FileDownloadFailure> given = {}) {
    // The descriptor is closed and set to -1 before the file may be removed, and the destructor
    // then leaves it alone.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    FileDownloadFailure failure = given ? std::move(*given) : std::move(error_);
    // Only a cancel deletes the file; its removal failing is logged and does not replace the
    // result.
    if (failure.kind == Kind::Cancelled) {
      std::error_code ec;
      fs::remove(path_, ec);
      if (ec) logger()->warn("[plugins] failed to remove cancelled download: {}", ec.message());
    }
    return std::unexpected(std::move(failure));
  }

 private:
  // Returns false so that a handler can record its reason and stop the client in one statement.
  bool stop(Kind kind, std::string text) {
    error_ = {kind, std::move(text)};
    return false;
  }
  void report(bool done) const {
    if (report_) report_({downloaded_, total_, done});
  }

  const fs::path& path_;
  const std::atomic<bool>& cancel_;
  const FileProgressHandler& report_;
  const std::chrono::nanoseconds interval_;
  int fd_ = -1;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point last_report_;
  FileDownloadFailure error_;
};

std::expected<void, HttpGetFailure> get_into(HttpSource& client, std::string_view url,
                                             std::uint64_t existing, Transfer& transfer) {
  return client.get(
      url, existing, [&](const HttpHead& head) { return transfer.on_head(head, existing); },
      [&](std::span<const char> data) { return transfer.on_body(data); });
}

}  // namespace

std::expected<void, FileDownloadFailure> download_to_file(HttpSource& client, std::string_view url,
                                                          const fs::path& path,
                                                          const std::atomic<bool>& cancel,
                                                          const FileProgressHandler& report,
                                                          std::chrono::nanoseconds interval) {
  std::uint64_t existing = existing_length(path);
  Transfer transfer(path, cancel, report, interval);
  auto got = get_into(client, url, existing, transfer);
  // A file that already has all 1500 bytes asks for a range starting at 1500, which the server
  // answers with 416.
  if (!got && existing > 0 && got.error().stage == HttpGetFailure::Stage::Request &&
      got.error().status == kRangeNotSatisfiable) {
    // Nothing left to fetch past the file's end: it is complete, or another
    // archive's. Either way the whole archive is fetched again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileDownloadFailure{Kind::Open, io_text(errno)});
    ::close(fd);
    // Must be 0 before the second request, so that it asks for the whole and on_head does not
    // append.
    existing = 0;
    got = get_into(client, url, existing, transfer);
  }
  if (got) return transfer.finish();
  switch (got.error().stage) {
    case HttpGetFailure::Stage::Request:
      return transfer.fail(FileDownloadFailure{Kind::Request, std::move(got.error().text)});
    case HttpGetFailure::Stage::Body:
      return transfer.fail(FileDownloadFailure{Kind::Read, std::move(got.error().text)});
    // The client only knows that a handler stopped it; the reason is in error_, which fail() uses
    // when given nothing.
    case HttpGetFailure::Stage::Stopped:
      break;
  }
  return transfer.fail();
}

}  // namespace sonvex_core::plugins::install
