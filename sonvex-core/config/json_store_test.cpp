/*
 * Exercises the configuration store from the directory lookup and the JSON text rules up to whole
 * saves and loads. The writer and parser tests work on strings in memory. The save and load tests
 * point the configuration directory elsewhere through ScopedConfigDir and put obstacles in its
 * place: folders, a FIFO, symbolic links, broken bytes. Several go through the server preferences,
 * so that layer is covered too. Warnings are read back from a log capture, which has to be alive
 * before the load it watches.
 */
#include "sonvex-core/config/json_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::config {
namespace {

using testing::ScopedConfigDir;
using testing::ScopedEnv;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file must exist and be UTF-8, or there is no text to dereference.
std::string read_file(const std::filesystem::path& path) { return *read_text_file(path); }

// A variable that is set but empty still wins over the later ones: an empty path joined with
// sonvex is the relative path sonvex, so the second row never gets to /x.
TEST(ConfigDir, FirstSetVariableWins) {
  struct Row {
    const char* name;
    std::optional<std::string> appdata, xdg, home;
    std::filesystem::path want;
  };
  const Row rows[] = {
      {"appdata", "/a", "/x", "/h", "/a/sonvex"},
      {"empty appdata is relative", "", "/x", "/h", "sonvex"},
      {"xdg", std::nullopt, "/x", "/h", "/x/sonvex"},
      {"empty xdg is relative", std::nullopt, "", "/h", "sonvex"},
      {"home", std::nullopt, std::nullopt, "/h", "/h/.config/sonvex"},
  };
  for (const auto& row : rows) {
    ScopedEnv a("APPDATA", row.appdata), x("XDG_CONFIG_HOME", row.xdg), h("HOME", row.home);
    EXPECT_EQ(config_dir(), row.want) << row.name;
  }
}

TEST(WriteJsonText, LayoutEscapesAndFloatForms) {
  Json j = Json::object();
  j["text"] = "q\" b\\ \b\f\n\r\t \x01 \x1f é";
  j["empty"] = Json::array();
  j["list"] = {1, 2};
  // 0.1f is held as the double 0.10000000149011612. The default F32 form narrows it back and
  // writes 0.1; F64 would write all those digits.
  j["nested"] = Json::object({{"f", 0.1f}});
  j["whole"] = 16000.0f;
  j["tiny"] = -0.001f;
  EXPECT_EQ(write_json_text(j),
            "{\n"
            "  \"text\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f é\",\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"nested\": {\n    \"f\": 0.1\n  },\n"
            "  \"whole\": 16000.0,\n"
            "  \"tiny\": -0.001\n"
            "}");
  EXPECT_EQ(write_json_text(Json(0.1), FloatForm::F64), "0.1");
}

TEST(WriteJsonText, CompactLayoutWritesNonFiniteAsNull) {
  Json j = Json::object();
  j["list"] = {1.5, std::numeric_limits<double>::quiet_NaN()};
  j["nested"] = Json::object({{"s", "a b"}, {"e", Json::array()}});
  EXPECT_EQ(write_json_text(j, FloatForm::F64, JsonLayout::Compact),
            R"({"list":[1.5,null],"nested":{"s":"a b","e":[]}})");
  // Empty text can stand for failure because no JSON value serialises to nothing.
  EXPECT_EQ(write_json_text(Json(std::numeric_limits<double>::infinity())), "");
}

TEST(ParseJsonText, RefusesNestingBeyondTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 128 levels pass at 128 and 129 do not. Leaving the argument out means
  // no limit, so the same 129 levels parse at the end.
  EXPECT_TRUE(parse_json_text(nested(128), 128));
  auto deep = parse_json_text(nested(129), 128);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_TRUE(parse_json_text(nested(129)));
}

TEST(ParseJsonText, RejectsWhatTheStoreCallsMalformed) {
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view reason_has;
  };
  // Texts holding a NUL are given their length, because a view of the bare literal would stop at
  // the NUL: the first would shrink to {} and parse. Columns count from 1, which puts the stray x
  // of the second text after {} at column 4. 1e400 is beyond the largest double, about 1.8e308.
  const Row rows[] = {
      {"empty", "", "line 1"},
      {"bom", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"trailing text", "{} x", "line 1, column 4"},
      {"second value", "{}\n{}", "line 2"},
      {"duplicate key", R"({"a": 1, "a": 2})", "duplicate key \"a\""},
      {"nested duplicate", R"({"o": [{"k": 1, "k": 1}]})", "duplicate key \"k\""},
      {"huge number", "{\"a\": 1e400}", "1e400"},
      {"NUL then garbage", std::string_view("{}\0garbage", 10), "NUL byte at line 1, column 3"},
      {"NUL on a later line", std::string_view("{\n}\n\0", 5), "NUL byte at line 3, column 1"},
      {"NUL inside a text", std::string_view("{\"a\": \"b\0\"}", 11), "NUL byte at line 1"},
  };
  for (const auto& row : rows) {
    auto got = parse_json_text(row.text);
    ASSERT_FALSE(got) << row.name;
    EXPECT_NE(got.error().find(row.reason_has), std::string::npos)
        << row.name << ": " << got.error();
  }
  EXPECT_TRUE(parse_json_text(" \t\r\n{\"a\": {\"a\": 1}} \n"));  // same key at two levels
}

TEST(SaveJson, WritesAtomicallyAndCreatesTheDirectory) {
  ScopedConfigDir dir;
  ASSERT_FALSE(std::filesystem::exists(dir.dir()));
  ASSERT_TRUE(save_json("ui.json", Json::object({{"language", "en"}})));
  EXPECT_EQ(read_file(dir.dir() / "ui.json"), "{\n  \"language\": \"en\"\n}");
  // A single entry shows that the temporary file became the target and did not stay beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()), {}), 1);
}

TEST(SaveJson, FailuresReportAndLeaveNoTemporaryFile) {
  ScopedConfigDir dir;
  // The configuration directory's place is taken by a regular file.
  write_file(dir.dir(), "not a folder");
  auto blocked = save_json("server.json", ServerPrefs{}.to_json());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create config dir failed: ")) << blocked.error();
  // The regular file has to go before a folder can be made at the same path below.
  std::filesystem::remove(dir.dir());

  // The target is a folder: the rename fails and the temporary file goes away.
  std::filesystem::create_directories(dir.dir() / "server.json");
  auto renamed = save_json("server.json", ServerPrefs{}.to_json());
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("write server.json failed: ")) << renamed.error();
  for (const auto& entry : std::filesystem::directory_iterator(dir.dir())) {
    EXPECT_EQ(entry.path().filename(), "server.json");
  }

  // NaN has no JSON form, so the save ends at serialising and no settings.json appears.
  Json bad = Json::object({{"gain", std::nan("")}});
  auto serialised = save_json("settings.json", bad);
  ASSERT_FALSE(serialised);
  EXPECT_TRUE(serialised.error().starts_with("serialize settings.json failed: "));
  EXPECT_FALSE(std::filesystem::exists(dir.dir() / "settings.json"));
}

// The temporary name holds only the file name and the process id, so all four threads would write
// to the same one. Without serialised saves, one thread could rename a file that another is still
// filling.
TEST(SaveJson, ConcurrentSavesAlwaysLeaveACompleteFile) {
  ScopedConfigDir dir;
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        ServerPrefs p;
        p.port = static_cast<std::uint16_t>(1000 + t);
        // Lengths run from 0 to 49 * 37 = 1813 characters, so text mixed from two saves would be
        // unlikely to parse.
        p.output_device = std::string(static_cast<std::size_t>(i * 37), 'x');
        ASSERT_TRUE(save_server_prefs(p));
      }
    });
  }
  for (auto& s : savers) s.join();
  // Any thread may have saved last, so the check is that the file decodes, not which port it
  // holds.
  EXPECT_TRUE(ServerPrefs::from_json(*parse_json_text(read_file(dir.dir() / "server.json"))));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()), {}), 1);
}

TEST(LoadJson, AbsentFilesAndLeftoversGiveDefaultsSilently) {
  ScopedConfigDir dir;
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(load_server_prefs(), ServerPrefs{});  // absent
  write_file(dir.dir() / "server.json.4242.tmp", "{\"port\": 1}");
  EXPECT_EQ(load_server_prefs(), ServerPrefs{});  // leftovers are not read
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoadJson, UnreadableFilesGiveDefaultsAndNameTheReason) {
  ScopedConfigDir dir;
  const auto path = dir.dir() / "server.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  // The order matters: the first case creates the configuration directory through write_file, and
  // the later ones need it to exist. The byte position counts from 0, and ten ASCII bytes precede
  // \xff, hence byte 10. A link target is relative to the link's own folder, so server.json
  // pointing to server.json loops. A dangling link is warned about, unlike an absent file.
  const Case cases[] = {
      {"not UTF-8", [&] { write_file(path, "{\"mode\": \"\xff\xfe\"}"); },
       "not valid UTF-8 (byte 10)"},
      {"directory", [&] { std::filesystem::create_directory(path); },
       "not a regular file (a directory)"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"link loop", [&] { std::filesystem::create_symlink("server.json", path); },
       "Too many levels of symbolic links"},
      {"dangling link", [&] { std::filesystem::create_symlink("gone.json", path); },
       "a symbolic link to nothing"},
  };
  for (const auto& c : cases) {
    // Removes a link itself, not what it points to, and accepts a path that does not exist, as on
    // the first round.
    std::filesystem::remove_all(path);
    c.make();
    // One capture per case, so the count of 1 below cannot include an earlier case's warning.
    sonvex_log::ScopedCapture capture;
    EXPECT_EQ(load_server_prefs(), ServerPrefs{}) << c.name;
    EXPECT_EQ(capture
                  .matching(fmt::format("[Config] cannot read {}: {}; using the defaults",
                                        path.string(), c.reason))
                  .size(),
              1u)
        << c.name;
  }
}

}  // namespace
}  // namespace sonvex_core::config
