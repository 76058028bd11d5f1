#pragma once
// Working folders that only this run uses: a fresh name below a shared folder
// (such as the system's temporary folder), so nobody can plant files there first.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace sonvex_core::platform {

// Creates "<parent>/<prefix>-XXXXXX" with a random suffix, readable only by this
// user. The error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_private_dir(
    const std::filesystem::path& parent, std::string_view prefix);

// Removes the folder with all contents; errors are ignored.
void remove_dir_quietly(const std::filesystem::path& dir);

// Removes its folder when it goes out of scope.
class RemoveDirOnExit {
 public:
  explicit RemoveDirOnExit(std::filesystem::path dir) : dir_(std::move(dir)) {}
  RemoveDirOnExit(const RemoveDirOnExit&) = delete;
  RemoveDirOnExit& operator=(const RemoveDirOnExit&) = delete;
  ~RemoveDirOnExit() { remove_dir_quietly(dir_); }

 private:
  std::filesystem::path dir_;
};

}  // namespace sonvex_core::platform
