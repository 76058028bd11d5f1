/*
 * Runs the archive functions on real zip files written into a temporary root, then checks the
 * returned text, the files on disk and the captured log. The tables share one path for the archive
 * and one plugins folder across their cases, so what a case leaves behind matters to the next.
 * Error texts that carry varying details are compared by their beginning only.
 */
#include "sonvex-core/plugins/install/archive_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/plugins/install/zip_testing.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::write_zip;
using testing::ZipEntry;

// Sorted because the iterator's order is unspecified. Folders are left out, so an empty one does
// not show in the result.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ratio bounds keep their defaults; only the three given limits change.
ArchiveLimits limits(std::uint64_t entries, std::uint64_t total_bytes,
                     std::uint64_t manifest_bytes) {
  ArchiveLimits l;
  l.max_entries = entries;
  l.max_total_bytes = total_bytes;
  l.max_manifest_bytes = manifest_bytes;
  return l;
}
const ArchiveLimits kDefault;

// The archive lies beside the plugins folder under one root, so a listing of the root also shows
// files that escaped the target.
class Archives : public ::testing::Test {
 protected:
  fs::path zip_path() const { return root_.root() / "p.zip"; }
  fs::path plugins() const { return root_.root() / "plugins"; }
  sonvex_core::testing::ScopedConfigDir root_;
  sonvex_log::ScopedCapture capture_;
};

TEST_F(Archives, FindsTheFirstManifestEntryAndStripsItsPrefix) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* error;  // nullptr: installs
    std::vector<std::string> files;
  };
  // The two ids differ, so the returned id tells which manifest was picked.
  const auto m = manifest_json("dev.test.zs");
  const auto other = manifest_json("dev.test.other");
  // "README.md" lies outside the prefix and keeps its path, while "/myplugin/abs" loses its
  // leading slash and then the prefix. Names that differ in case or use a backslash are not taken
  // for the manifest.
  const Case cases[] = {
      {"Top", {{"plugin.json", m}, {"main.wat", "w"}}, nullptr, {"main.wat", "plugin.json"}},
      {"InOneFolderWithOutsiders",
       {{"myplugin/", ""},
        {"myplugin/plugin.json", m},
        {"myplugin/main.wat", "w", false, true},
        {"README.md", "r"},
        {"/myplugin/abs", "a"}},
       nullptr,
       {"README.md", "abs", "main.wat", "plugin.json"}},
      {"FolderBeforeTop", {{"a/plugin.json", m}, {"plugin.json", other}}, nullptr, {"plugin.json"}},
      {"CaseAndBackslashDoNotCount",
       {{"PLUGIN.JSON", m}, {"Plugin.json", m}, {"dir\\plugin.json", m}},
       "zip contains no plugin.json",
       {}},
      {"Empty", {}, "zip contains no plugin.json", {}},
      {"InvalidManifest", {{"plugin.json", "{}"}}, "invalid plugin: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target left by the previous case would turn this one into "already installed".
    fs::remove_all(plugins());
    write_zip(zip_path(), c.entries);
    auto id = extract_zip(zip_path(), plugins());
    if (c.error != nullptr) {
      ASSERT_FALSE(id);
      // rfind from position 0 can match only at the start, which makes this a test for a prefix.
      EXPECT_EQ(id.error().rfind(c.error, 0), 0u) << id.error();
      // Manifest errors come before any folder is made, so not even the plugins folder exists.
      EXPECT_FALSE(fs::exists(plugins()));
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "dev.test.zs");
    EXPECT_EQ(files_below(plugins() / *id), c.files);
  }
}

TEST_F(Archives, SkipsUnsafeNamesWritesNothingOutsideAndKeepsExistingTargets) {
  // "myplugin/../../evil2.so" steps back over "myplugin" and then once more above the top, so it
  // is refused. "C:\\win\\y.txt" only loses its drive and is installed as "win/y.txt".
  write_zip(zip_path(), {{"myplugin/plugin.json", manifest_json("dev.test.zs")},
                         {"../evil.so", "e"},
                         {"myplugin/../../evil2.so", "e"},
                         {"a\\..\\..\\w.txt", "e"},
                         {"nul-name", "e"},
                         {"C:\\win\\y.txt", "y"}});
  using namespace std::string_literals;
  // Both texts are 8 bytes long, so nothing in the archive moves. The s suffix keeps the NUL,
  // where a plain literal would end after "nul".
  testing::patch_bytes(zip_path(), "nul-name", "nul\0name"s);
  ASSERT_EQ(*extract_zip(zip_path(), plugins()), "dev.test.zs");
  EXPECT_EQ(files_below(plugins() / "dev.test.zs"),
            (std::vector<std::string>{"plugin.json", "win/y.txt"}));
  // Listed from the root, to show that no refused name was written beside the target either.
  EXPECT_EQ(files_below(root_.root()),
            (std::vector<std::string>{"p.zip", "plugins/dev.test.zs/plugin.json",
                                      "plugins/dev.test.zs/win/y.txt"}));
  for (const char* name : {"../evil.so", "myplugin/../../evil2.so", "a\\..\\..\\w.txt"}) {
    EXPECT_EQ(capture_.matching(std::string("[plugins] skipping unsafe zip entry ") + name).size(),
              1u);
  }
  EXPECT_EQ(capture_.matching(std::string("[plugins] skipping unsafe zip entry nul")).size(), 1u);

  // The same archive again, and an archive meeting a file in its place: untouched.
  fs::remove(plugins() / "dev.test.zs" / "win" / "y.txt");
  EXPECT_EQ(extract_zip(zip_path(), plugins()).error(), "plugin dev.test.zs already installed");
  EXPECT_FALSE(fs::exists(plugins() / "dev.test.zs" / "win" / "y.txt"));
  fs::remove_all(plugins() / "dev.test.zs");
  // A plain file in the target's place must also block the install and survive it.
  std::ofstream(plugins() / "dev.test.zs") << "x";
  EXPECT_EQ(extract_zip(zip_path(), plugins()).error(), "plugin dev.test.zs already installed");
  EXPECT_TRUE(fs::is_regular_file(plugins() / "dev.test.zs"));
}

TEST_F(Archives, AFailedEntryOrABoundRemovesTheTarget) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    ArchiveLimits limits;
    const char* error;  // a prefix
  };
  const auto m = manifest_json("dev.test.zs");
  // The cases fail at different stages. The encrypted entry comes after two good ones, so files
  // already written must go; 5000 declared bytes against 4096 are refused before the folder
  // exists. The 4 MiB of zeros exceed the 1 MiB floor and shrink far beyond 200 times. In the last
  // case "a" is already a file when "a/b" needs it as a folder.
  const Case cases[] = {
      {"EncryptedLaterEntry",
       {{"plugin.json", m}, {"a.txt", "a"}, {"secret.txt", "s", true}},
       {},
       "zip entry: "},
      {"TooManyEntries",
       {{"plugin.json", m}, {"a", "1"}, {"b", "2"}},
       limits(2, kDefault.max_total_bytes, kDefault.max_manifest_bytes),
       "extract: archive holds more than 2 entries"},
      {"TooManyBytesDeclared",
       {{"plugin.json", m}, {"big", std::string(5000, 'x')}},
       limits(kDefault.max_entries, 4096, kDefault.max_manifest_bytes),
       "extract: archive declares "},
      {"ABombByItsRatio",
       {{"plugin.json", m}, {"a", "1"}, {"big", std::string(4 << 20, '\0')}},
       {},
       "extract: entry big expands "},
      {"FileWhereAFolderGoes", {{"plugin.json", m}, {"a", "1"}, {"a/b", "2"}}, {}, "mkdir: "},
  };
  // No cleaning between the cases: a target that a failure left behind would also show up in the
  // next one as "already installed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_zip(zip_path(), c.entries);
    auto id = extract_zip(zip_path(), plugins(), c.limits);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().rfind(c.error, 0), 0u) << id.error();
    EXPECT_FALSE(fs::exists(plugins() / "dev.test.zs"));
  }
}

// Sizes that lie are caught by the bytes actually unpacked.
TEST_F(Archives, AnEntryLargerThanItDeclaresIsRefused) {
  write_zip(zip_path(),
            {{"plugin.json", manifest_json("dev.test.zs")}, {"big", std::string(5000, 'x')}});
  // 5000 as the declared size, in both headers, becomes 100.
  testing::patch_bytes(zip_path(), std::string("\x88\x13\x00\x00", 4),
                       std::string("\x64\x00\x00\x00", 4));
  auto id = extract_zip(zip_path(), plugins());
  ASSERT_FALSE(id);
  // Only the beginning is fixed, so the refusal may come from the reader or from the count of
  // unpacked bytes.
  EXPECT_EQ(id.error().rfind("extract: ", 0), 0u) << id.error();
  EXPECT_FALSE(fs::exists(plugins() / "dev.test.zs"));
}

TEST_F(Archives, ManifestReadingAndPreviewWriteNothing) {
  std::ofstream(zip_path()) << "not an archive";
  EXPECT_EQ(preview_zip(zip_path()).error(), "read zip: Not a zip archive");
  EXPECT_EQ(preview_zip(root_.root() / "missing.zip").error(),
            "open zip: No such file or directory");

  // The 600 bytes of padding alone push the manifest over the 512 allowed below.
  write_zip(zip_path(),
            {{"plugin.json", manifest_json("dev.test.zs", "1.0.0",
                                           ",\"pad\":\"" + std::string(600, 'p') + "\"")}});
  EXPECT_EQ(
      read_zip_manifest(zip_path(), limits(kDefault.max_entries, kDefault.max_total_bytes, 512))
          .error(),
      "read manifest: plugin.json is larger than 512 bytes");

  write_zip(
      zip_path(),
      {{"x/plugin.json",
        R"({"id":"dev.test.zs","name":"Z","version":"2.0.0","author":"me","runtime":"native",)"
        R"("entry":"z","kind":"dsp","capabilities":["dsp.node"],"homepage":"https://h"})"}});
  auto read = read_zip_manifest(zip_path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->prefix, "x");
  auto preview = preview_zip(zip_path());
  ASSERT_TRUE(preview);
  // The manifest's "entry" field is not part of the preview.
  EXPECT_EQ(to_json(*preview),
            R"({"id":"dev.test.zs","name":"Z","version":"2.0.0","author":"me","runtime":"native",)"
            R"("kind":"dsp","capabilities":["dsp.node"],"homepage":"https://h"})");
  // After all the reads and previews the archive is still the only file under the root.
  EXPECT_EQ(files_below(root_.root()), std::vector<std::string>{"p.zip"});
}

}  // namespace
}  // namespace sonvex_core::plugins::install
