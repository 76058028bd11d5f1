/*
 * Reads and sets the close-on-exec flag through fcntl, for one descriptor or for those that
 * /proc/self/fd lists.
 */
#include "sonvex-core/platform/cloexec.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace sonvex_core::platform {

bool set_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool is_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int mark_all_cloexec() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");  // itself close-on-exec
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  int marked = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // The entries "." and ".." leave strtol without digits and are skipped, as are the standard
    // streams 0 to 2, which children are meant to inherit.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // A descriptor closed since the listing gives negative flags; it is passed over and not
    // counted.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if (::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == 0) ++marked;
  }
  ::closedir(dir);
  return marked;
}

}  // namespace sonvex_core::platform
