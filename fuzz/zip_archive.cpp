// Plugin archives: the central directory (our own reading of the stored names and the
// library's), every entry opened and read (at most 1 MiB of output in all, so a small
// bomb stays quick), and every name through the unsafe-entry rule. The archive lives in
// an in-memory file that is rewritten for each input.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/plugins/install/entry_path.hpp"
#include "sonvex-core/plugins/install/zip_archive.hpp"

namespace install = sonvex_core::plugins::install;

namespace {

int archive_fd() {
  static const int fd = [] {
    const int made = ::memfd_create("fuzz-zip", MFD_CLOEXEC);
    if (made < 0) sonvex_fuzz::fail("memfd_create failed");
    return made;
  }();
  return fd;
}

void store(const std::uint8_t* data, std::size_t size) {
  const int fd = archive_fd();
  if (::ftruncate(fd, 0) != 0) sonvex_fuzz::fail("ftruncate failed");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) sonvex_fuzz::fail("pwrite failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  store(data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(archive_fd());
  auto zip = install::ZipArchive::open(path);
  if (!zip) {
    SONVEX_FUZZ_CHECK(zip.error().starts_with("read zip: ") ||
                      zip.error().starts_with("open zip: "));
    return 0;
  }
  std::size_t budget = 1 << 20;
  std::array<char, 16384> buffer{};
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    const std::string& name = zip->name(i);
    if (auto safe = install::safe_entry_path(name)) {
      SONVEX_FUZZ_CHECK(safe->is_relative());
      SONVEX_FUZZ_CHECK(name.find('\0') == std::string::npos);
      for (const auto& part : *safe) SONVEX_FUZZ_CHECK(part != "..");
    }
    SONVEX_FUZZ_CHECK(zip->find(name).has_value() && *zip->find(name) <= i);
    auto entry = zip->open_entry(i);
    if (!entry) continue;
    while (budget > 0) {
      auto n = entry->read(std::span(buffer.data(), std::min(buffer.size(), budget)));
      if (!n || *n == 0) break;
      budget -= std::min(budget, *n);
    }
  }
  return 0;
}
