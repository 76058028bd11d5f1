#pragma once
// Reading ZIP archives: the central directory (ZIP64 included) and stored or
// deflated entries, through libzip, behind a header free of it. Entry names come
// back as stored, byte for byte; a NUL inside a name is kept (the reader underneath
// would show it as a blank), so the unsafe-entry rule can see it.
//
//   auto zip = ZipArchive::open(path);          // "open zip: {}" / "read zip: {}"
//   for (std::uint64_t i = 0; i < zip->size(); ++i) {
//     auto entry = zip->open_entry(i);          // the reader's own text
//     while (auto n = entry->read(buffer)) if (*n == 0) break;
//   }
//
// Thread: one object on one thread at a time.
// Owns: the open archive and its file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::plugins::install {

class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to buffer.size() decompressed bytes; 0 at the end. The error is the reader's text.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer);

 private:
  friend class ZipArchive;
  struct Impl;
  explicit ZipEntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipArchive {
 public:
  // Opening the file fails with "open zip: {}" (the system's text), reading its
  // directory with "read zip: {}" (the reader's text).
  [[nodiscard]] static std::expected<ZipArchive, std::string> open(
      const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entries in the central directory's order.
  [[nodiscard]] std::uint64_t size() const { return names_.size(); }
  [[nodiscard]] const std::string& name(std::uint64_t index) const { return names_.at(index); }
  // The first entry with exactly this name.
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const;
  // What the central directory declares for the entry (it may lie); nothing when
  // the reader cannot tell.
  struct DeclaredSizes {
    std::uint64_t size = 0;        // decompressed
    std::uint64_t compressed = 0;  // as stored
  };
  [[nodiscard]] std::optional<DeclaredSizes> declared_sizes(std::uint64_t index) const;
  // Fails with the reader's text (an encrypted entry, an unknown method, …).
  [[nodiscard]] std::expected<ZipEntryReader, std::string> open_entry(std::uint64_t index) const;

 private:
  struct Impl;
  ZipArchive(std::unique_ptr<Impl> impl, std::vector<std::string> names);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
};

}  // namespace sonvex_core::plugins::install
