#pragma once
// An opened shared library: dlopen with every symbol bound at once and kept
// local, so two plugins' symbols never mix. Closing it ignores dlclose's answer.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace sonvex_plugin::native {

class DynamicLibrary {
 public:
  // The error is the loader's own text; a NUL in the path is refused before
  // anything is opened with "interior zero element in parameter".
  [[nodiscard]] static std::expected<DynamicLibrary, std::string> open(
      const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { close(); }

  // The address of an export, or the loader's text ("…: undefined symbol: name").
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;
  void close() noexcept;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace sonvex_plugin::native
