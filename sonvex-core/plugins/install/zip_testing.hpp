#pragma once
// Archives for the installation tests, written with libzip: names exactly as given,
// stored or deflated, optionally encrypted; a name can be patched afterwards (in
// both headers) into one libzip would not write, such as one holding a NUL.
#include <filesystem>
#include <string>
#include <vector>

namespace sonvex_core::plugins::install::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool encrypted = false;
  bool stored = false;
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Replaces every occurrence of `from` in the file's bytes by `to` (same length).
void patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to);

// A minimal valid manifest (a WebAssembly plugin with main.wat) of that id and version.
std::string manifest_json(const std::string& id, const std::string& version = "1.0.0",
                          const std::string& extra = "");
// A module the WebAssembly loader accepts.
inline constexpr const char* kMinimalWat =
    R"((module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))))";

}  // namespace sonvex_core::plugins::install::testing
