/*
 * Gives the tests a StateSaver that writes straight to disk, a temporary folder, file helpers and
 * a manifest text.
 */
#include "sonvex-plugin/state_file_testing.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sonvex_plugin::testing {

StateSaver plain_saver() {
  return [](const std::filesystem::path& path,
            const nlohmann::ordered_json& doc) -> std::expected<void, std::string> {
    std::error_code ec;
    // A folder that exists already is no error: ec stays clear and the write goes on.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // errno is read at once, before another call can change it, and turned into the system's text.
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    out << doc.dump(2);
    return {};
  };
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sonvex-plugin-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and tmpl holds the real
  // path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the folder, and without them remove_all could not
  // empty it. Errors go to ec, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

std::string manifest_text(const std::string& id) {
  // The id is pasted in unescaped, so it must hold no quote or backslash.
  return R"({"id":")" + id + R"(","name":"N","version":"1.0.0","runtime":"native","entry":"p"})";
}

}  // namespace sonvex_plugin::testing
