/*
 * Takes an exclusive flock on a newly opened descriptor and holds it until the destructor closes
 * that descriptor.
 */
#include "sonvex-core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace sonvex_core::platform {

// The moved-from object keeps -1, so its destructor closes nothing and the lock stays with the new
// owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()).message());
  }
  return FileLock(fd);
}

}  // namespace sonvex_core::platform
