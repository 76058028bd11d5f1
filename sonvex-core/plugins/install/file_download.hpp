#pragma once
// A GET streamed into a file through one buffer, resumed with a Range request when
// the file already holds bytes: a 206 answer appends, any other success starts the
// file again, and a 416 (the range lies at or past the end: the file is complete or
// stale) empties it and asks once more without a range. A cancel deletes the file;
// any other failure keeps what arrived, for the next attempt to resume.
//
// Thread: the caller's; blocks for the whole transfer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/install/http_source.hpp"

namespace sonvex_core::plugins::install {

struct FileDownloadFailure {
  enum class Kind {
    Request,    // sending, the head, or a status from 400 to 599
    Open,       // the file could not be opened
    Read,       // the body broke off
    Write,      // writing the file failed
    Cancelled,  // the flag was set; the file is gone
  };
  Kind kind = Kind::Request;
  std::string text;  // the client's or the system's own text
};

struct FileProgress {
  std::uint64_t downloaded = 0;  // bytes in the file, a resumed part included
  std::uint64_t total = 0;       // the offset plus the stated length (or only the offset)
  bool done = false;
};
using FileProgressHandler = std::function<void(const FileProgress&)>;

// Reports at most once per interval while data arrives, and once more at the end
// (done). The cancel flag is looked at before each piece of at most 8192 bytes.
[[nodiscard]] std::expected<void, FileDownloadFailure> download_to_file(
    HttpSource& client, std::string_view url, const std::filesystem::path& path,
    const std::atomic<bool>& cancel, const FileProgressHandler& report = {},
    std::chrono::nanoseconds report_interval = std::chrono::milliseconds(200));

}  // namespace sonvex_core::plugins::install
