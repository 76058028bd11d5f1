#pragma once
// An advisory lock on a file or folder, shared by every process that locks the
// same one: the configuration writers lock their folder around read, merge and
// write (a folder lock leaves no lock file behind).
//
// Thread: any; a second FileLock on the same file, even in this process, waits.
// Owns: the lock file's descriptor; the lock ends when it is closed.
#include <expected>
#include <filesystem>
#include <string>

namespace sonvex_core::platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock on an existing file or folder. Errors: the system's text.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire(
      const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sonvex_core::platform
