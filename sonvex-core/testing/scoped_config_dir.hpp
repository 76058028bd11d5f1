#pragma once
// Points the configuration directory (APPDATA) at a fresh temporary folder for
// the lifetime of the object, so tests never touch a real configuration.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace sonvex_core::testing {

class ScopedEnv {
 public:
  // Sets (or with std::nullopt unsets) the variable; the old value comes back later.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedConfigDir {
 public:
  ScopedConfigDir() : root_(make_root()), appdata_("APPDATA", root_.string()) {}
  ~ScopedConfigDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedConfigDir(const ScopedConfigDir&) = delete;
  ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

  // The folder APPDATA names; the configuration directory is dir() / "sonvex".
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path dir() const { return root_ / "sonvex"; }

 private:
  static std::filesystem::path make_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sonvex-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }

  std::filesystem::path root_;
  ScopedEnv appdata_;
};

}  // namespace sonvex_core::testing
