#pragma once
// A private configuration folder with a plugin project folder inside it, and a
// captured console, for the tests of the plugin developer tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::testing {

// A WebAssembly manifest with the given id whose entry is main.wasm.
// The least module that loads, in the text form the loader also takes.
inline constexpr std::string_view kLeastModule =
    R"((module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "dealloc") (param i32 i32))))";

inline std::string wasm_manifest(std::string_view id = "dev.test.hello",
                                 std::string_view extra = "") {
  return "{\"id\":\"" + std::string(id) +
         "\",\"name\":\"Hello\",\"version\":\"1.0.0\",\"runtime\":\"wasm\","
         "\"entry\":\"main.wasm\"" +
         std::string(extra) + "}";
}

class PluginProject : public ::testing::Test {
 protected:
  // Writes a file below the project, creating its folders.
  void put(const std::filesystem::path& relative, std::string_view text = "x") {
    put_at(project_ / relative, text);
  }
  static void put_at(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  [[nodiscard]] std::filesystem::path plugins_dir() const { return config_.dir() / "plugins"; }
  [[nodiscard]] std::filesystem::path state_path() const {
    return config_.dir() / "plugin-state.json";
  }

  sonvex_core::testing::ScopedConfigDir config_;
  std::filesystem::path project_ = config_.root() / "project";
  CapturedConsole io_;
};

}  // namespace sonvex_cli::testing
