/*
 * Builds ZIP archives for tests by handing in-memory entries to libzip, then lets the finished
 * file be altered byte for byte. write_zip() comes first and patch_bytes() works on the closed
 * file. Failures go through gtest, where an ASSERT leaves just the helper, so the calling test
 * runs on.
 */
#include "sonvex-core/plugins/install/zip_testing.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>

namespace sonvex_core::plugins::install::testing {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  if (entries.empty()) {
    // libzip writes no file for an empty archive: the end record alone is one.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return;
  }
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr) << code;
  for (const auto& e : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip keeps the pointer and reads it
    // in zip_close(), so entries must outlive that call.
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.stored) {
      EXPECT_EQ(zip_set_file_compression(archive, i, ZIP_CM_STORE, 0), 0);
    }
    if (e.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "secret"), 0)
          << zip_strerror(archive);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void patch_bytes(const std::filesystem::path& path, const std::string& from,
                 const std::string& to) {
  // Equal lengths keep the offsets and name lengths recorded in the archive true.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int found = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
    ++found;
  }
  ASSERT_GT(found, 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string manifest_json(const std::string& id, const std::string& version,
                          const std::string& extra) {
  // extra goes in right before the closing brace, so it must bring its own leading comma, as in
  // ,"kind":"dsp".
  return R"({"id":")" + id + R"(","name":"Test","version":")" + version +
         R"(","runtime":"wasm","entry":"main.wat")" + extra + "}";
}

}  // namespace sonvex_core::plugins::install::testing
