/*
 * Opens a zip through libzip and gives out its entry names, declared sizes and readers. Opening
 * builds the name list once, taking the library's names and correcting them from the central
 * directory parsed here. A position in that list is also the library's entry index, so what find
 * returns can go straight to declared_sizes and open_entry. The archive and its readers each own a
 * library handle and can be moved but not copied.
 */
#include "sonvex-core/plugins/install/zip_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonvex_core::plugins::install {
namespace {

struct ArchiveCloser {
  // Discarding frees the handle without writing anything back, which fits an archive that is only
  // read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The text belongs to the error object, so it is copied into a string before zip_error_fini frees
// it.
std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Little-endian, taken from the highest byte down: the bytes 50 4b 05 06 give 0x06054b50. At most
// 8 bytes fit.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// pread may return less than asked, hence the loop; reaching the end of the file early is a
// failure. It does not move the descriptor's position, so the library later gets it as it was
// opened.
bool read_at(int fd, std::uint64_t offset, void* into, std::size_t n) {
  auto* out = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The entry names exactly as the central directory stores them, or nothing when
// the directory does not read plainly (the library's reading then stands alone).
std::optional<std::vector<std::string>> raw_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The end record has 22 bytes and may be followed by a comment of up to 65535, so it must start
  // within the last 65557 bytes.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return std::nullopt;
  std::optional<std::size_t> eocd;
  // Searches backwards from the last position where a whole record fits; in a file of exactly 22
  // bytes that is position 0 alone.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le(&tail[i], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  std::uint64_t count = le(&tail[*eocd + 10], 2);
  std::uint64_t cd_size = le(&tail[*eocd + 12], 4);
  std::uint64_t cd_offset = le(&tail[*eocd + 16], 4);
  // A field filled with ones means that the real value is in the zip64 record. Its 20-byte locator
  // sits directly before the end record and holds that record's offset.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (*eocd < 20 || le(&tail[*eocd - 20], 4) != 0x07064b50) return std::nullopt;
    std::array<unsigned char, 56> z64{};
    if (!read_at(fd, le(&tail[*eocd - 20 + 8], 8), z64.data(), z64.size()) ||
        le(z64.data(), 4) != 0x06064b50) {
      return std::nullopt;
    }
    count = le(&z64[32], 8);
    cd_size = le(&z64[40], 8);
    cd_offset = le(&z64[48], 8);
  }
  // Written as a subtraction so that a huge offset and size cannot wrap around in a sum; it also
  // limits the buffer below to the size of the file.
  if (cd_offset > file_size || cd_size > file_size - cd_offset) return std::nullopt;
  std::vector<unsigned char> cd(cd_size);
  if (!read_at(fd, cd_offset, cd.data(), cd.size())) return std::nullopt;
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // at never passes the end, because each step was checked against what remained. An entry takes
    // at least 46 bytes, so an overstated count runs out of data and gives nothing.
    if (cd.size() - at < 46 || le(&cd[at], 4) != 0x02014b50) return std::nullopt;
    const std::size_t name_len = le(&cd[at + 28], 2);
    // The fixed part, the name, the extra field and the comment: a name of 8 bytes with neither of
    // the others makes 54.
    const std::size_t skip = 46 + name_len + le(&cd[at + 30], 2) + le(&cd[at + 32], 2);
    if (cd.size() - at < skip) return std::nullopt;
    // Built from pointer and length, so a NUL inside the name is kept.
    names.emplace_back(reinterpret_cast<const char*>(&cd[at + 46]), name_len);
    at += skip;
  }
  return names;
}

}  // namespace

struct ZipArchive::Impl {
  std::unique_ptr<zip_t, ArchiveCloser> archive;
};

struct ZipEntryReader::Impl {
  std::unique_ptr<zip_file_t, FileCloser> file;
};

// These members are defined here and not in the class, because destroying the pointer needs Impl
// to be a complete type.
ZipEntryReader::ZipEntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// May fill less than the buffer; 0 means the end of the entry, so callers read until they get it.
std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<char> buffer) {
  const zip_int64_t n = zip_fread(impl_->file.get(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(std::string(zip_file_strerror(impl_->file.get())));
  return static_cast<std::size_t>(n);
}

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl, std::vector<std::string> names)
    : impl_(std::move(impl)), names_(std::move(names)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("open zip: {}", std::generic_category().message(errno)));
  }
  // Must come before zip_fdopen, which takes the descriptor over when it succeeds; when it fails,
  // the descriptor is still ours to close.
  auto stored = raw_names(fd);
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_CHECKCONS, &code));
  if (!archive) {
    ::close(fd);
    return std::unexpected(fmt::format("read zip: {}", error_text(code)));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names come without a character set conversion, so they can stand beside the stored
    // bytes.
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      return std::unexpected(fmt::format("read zip: {}", zip_strerror(archive.get())));
    }
    names.emplace_back(name);
  }
  // The library shows a NUL inside a name as a blank; the stored bytes keep it.
  if (stored && stored->size() == names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*stored)[i].find('\0') != std::string::npos) names[i] = (*stored)[i];
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = std::move(archive);
  return ZipArchive(std::move(impl), std::move(names));
}

// Compares exact bytes, and the first of several equal names wins.
std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

// The sizes are what the archive claims, not what unpacking yields; without both of them there is
// no answer.
std::optional<ZipArchive::DeclaredSizes> ZipArchive::declared_sizes(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive.get(), index, 0, &st) != 0) return std::nullopt;
  constexpr auto kBoth = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
  if ((st.valid & kBoth) != kBoth) return std::nullopt;
  return DeclaredSizes{st.size, st.comp_size};
}

// Flags of 0 ask for the unpacked bytes. An encrypted entry fails here, as no password is set.
std::expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(impl_->archive.get(), index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(impl_->archive.get())));
  auto impl = std::make_unique<ZipEntryReader::Impl>();
  impl->file.reset(file);
  return ZipEntryReader(std::move(impl));
}

}  // namespace sonvex_core::plugins::install
