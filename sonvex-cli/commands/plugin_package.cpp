/*
 * Packs a plugin project into a ZIP file with libzip. The manifest is validated first, because its
 * id supplies the default file name and a faulty project must not leave an archive behind. Then
 * the output file is created, the project is walked for its files, and add_entry queues each of
 * them; zip_close does the compressing and writing. Until that close succeeds the archive handle
 * discards its changes when it goes out of scope.
 */
#include "sonvex-cli/commands/plugin_package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;

// 1980-01-01 00:00:00 in MS-DOS form: the earliest date a ZIP entry can carry.
constexpr zip_uint16_t kDosTime = 0;
// The year counts from 1980 above bit 8, the month fills bits 5 to 8 and the day the rest: 0 + 32
// + 1 = 33. Month and day start at 1, so a plain 0 would be no valid date.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file with mode 0644, in the upper half of the external attributes.
constexpr zip_uint32_t kUnixAttributes = (S_IFREG | 0644u) << 16;

// Discarding frees the handle without writing the queued entries, which is what an early return
// needs.
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Adds one entry whose data libzip owns from here on.
std::expected<void, std::string> add_entry(zip_t* archive, const PackageFile& file) {
  auto bytes = read_text_file(file.full);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", file.full.string(), bytes.error()));
  // libzip releases the buffer with free, hence malloc. An empty file asks for one byte, since
  // malloc(0) may return null and would pass for a lack of memory.
  void* data = std::malloc(bytes->empty() ? 1 : bytes->size());
  if (!data)
    return std::unexpected(fmt::format("read {}: {}", file.full.string(), system_text(ENOMEM)));
  std::memcpy(data, bytes->data(), bytes->size());
  zip_source_t* source = zip_source_buffer(archive, data, bytes->size(), 1);
  if (!source) {
    // Without a source the buffer is still ours to free; once the source exists, it frees the
    // buffer itself.
    std::free(data);
    return std::unexpected(fmt::format("zip add {}: {}", file.name, zip_strerror(archive)));
  }
  const zip_int64_t index = zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A failed add leaves the source with the caller. After a successful one the archive owns it,
    // so the later error return frees nothing.
    zip_source_free(source);
    return std::unexpected(fmt::format("zip add {}: {}", file.name, zip_strerror(archive)));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kUnixAttributes) != 0) {
    return std::unexpected(fmt::format("zip write {}: {}", file.name, zip_strerror(archive)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> plugin_package(const fs::path& dir,
                                                const std::optional<fs::path>& out,
                                                const Console& console) {
  auto text = read_text_file(dir / "plugin.json");
  if (!text) return std::unexpected(fmt::format("read plugin.json: {}", text.error()));
  auto manifest = sonvex_plugin::manifest::parse_and_validate(*text);
  if (!manifest) return std::unexpected(fmt::format("invalid plugin.json: {}", manifest.error()));

  const fs::path output = out ? *out : fs::path(manifest->id + ".zip");
  // Opening the file here gives a system error text for a bad path. It also puts the file on disk
  // before file_id(output) is taken for the walk, as zip_open alone writes nothing until the
  // close.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(fmt::format("create {}: {}", output.string(), system_text(errno)));
  ::close(fd);

  int open_error = 0;
  std::unique_ptr<zip_t, ZipDeleter> archive(
      zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("create {}: {}", output.string(), message));
  }

  PackageWalk walk{dir, {}, file_id(output), {}};
  if (auto walked = collect_package_files(walk, dir); !walked) return walked;
  for (const auto& file : walk.files) {
    if (auto added = add_entry(archive.get(), file); !added) return added;
  }
  // A failed close leaves the handle valid, so its error text can still be read and the deleter
  // then discards it.
  if (zip_close(archive.get()) != 0) {
    return std::unexpected(fmt::format("zip finish: {}", zip_strerror(archive.get())));
  }
  archive.release();  // closed: nothing left to discard
  write(console.out, fmt::format("packed {} entries -> {}\n", walk.files.size(), output.string()));
  return {};
}

}  // namespace sonvex_cli::commands
