#pragma once
// Archives for the installation tests, written with libzip: names exactly as given,
// stored or deflated, optionally encrypted; a '\x01' in a name can be patched to a
// NUL in both headers afterwards.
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

// Turns every byte 0x01 of the file into 0x00 (names in both headers).
void patch_ones_to_nul(const std::filesystem::path& path);

// A minimal valid manifest (a WebAssembly plugin with main.wat) of that id and version.
std::string manifest_json(const std::string& id, const std::string& version = "1.0.0",
                          const std::string& extra = "");
// A module the WebAssembly loader accepts.
inline constexpr const char* kMinimalWat =
    R"((module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))))";

}  // namespace sonvex_core::plugins::install::testing
