#include "sonvex-core/config/server_prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::config {
namespace {

using testing::ScopedConfigDir;

void write_prefs(const ScopedConfigDir& dir, std::string_view text) {
  std::filesystem::create_directories(dir.dir());
  std::ofstream(dir.dir() / "server.json", std::ios::binary) << text;
}

TEST(ServerPrefs, DefaultsAreWrittenExactly) {
  ScopedConfigDir dir;
  ASSERT_TRUE(save_server_prefs(ServerPrefs{}));
  EXPECT_EQ(*read_text_file(dir.dir() / "server.json"),
            "{\n"
            "  \"port\": 8554,\n"
            "  \"webPort\": 8443,\n"
            "  \"webAllowedOrigins\": [],\n"
            "  \"mode\": \"wifi\",\n"
            "  \"bindAddress\": \"0.0.0.0\",\n"
            "  \"autoBind\": true,\n"
            "  \"outputDevice\": \"\",\n"
            "  \"muteSync\": true\n"
            "}");
}

TEST(ServerPrefs, RoundTripsEveryMember) {
  ScopedConfigDir dir;
  ServerPrefs p{9000,       9443,  {"https://a.b", "http://[::1]:8080"}, "web",
                "10.0.0.2", false, "Sonvex Virtual Microphone",          false};
  ASSERT_TRUE(save_server_prefs(p));
  EXPECT_EQ(load_server_prefs(), p);
}

TEST(ServerPrefs, SaveRefusesAnInvalidOriginAndWritesNothing) {
  ScopedConfigDir dir;
  ServerPrefs p;
  p.web_allowed_origins = {"https://ok.lan", "https://x.lan/", "http://*.lan"};
  auto saved = save_server_prefs(p);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("invalid webAllowedOrigins entry 'https://x.lan/'"))
      << saved.error();
  EXPECT_FALSE(std::filesystem::exists(dir.dir()));
}

TEST(ServerPrefs, PartialFilesKeepDefaultsForMissingMembers) {
  ScopedConfigDir dir;
  write_prefs(dir, R"({"muteSync": false, "Port": 1, "extra": {"x": [null]}, "mode": "bogus"})");
  ServerPrefs want;
  want.mute_sync = false;
  want.mode = "bogus";  // only parse_connection_mode judges the mode
  EXPECT_EQ(load_server_prefs(), want);
}

struct Malformed {
  const char* name;
  const char* text;
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class ServerPrefsMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ServerPrefsMalformed, GivesDefaultsWithOneWarning) {
  ScopedConfigDir dir;
  write_prefs(dir, GetParam().text);
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(load_server_prefs(), ServerPrefs{});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, sonvex_log::Level::Warn);
  EXPECT_EQ(records[0].target, "sonvex_core::config");
  std::string prefix = "[Config] ignoring malformed " + (dir.dir() / "server.json").string() + ": ";
  EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
}

const Malformed kMalformed[] = {
    {"port_too_large", R"({"port": 70000})"},
    {"port_negative", R"({"port": -1})"},
    {"port_as_string", R"({"port": "8554"})"},
    {"port_with_point", R"({"port": 8554.0})"},
    {"port_with_exponent", R"({"port": 8e3})"},
    {"null_member", R"({"outputDevice": null})"},
    {"bool_as_number", R"({"autoBind": 1})"},
    {"origins_not_strings", R"({"webAllowedOrigins": ["https://a.b", 3]})"},
    {"origins_null", R"({"webAllowedOrigins": null})"},
    {"duplicate_key", R"({"port": 1, "port": 1})"},
    {"not_an_object", R"(["port"])"},
    {"bom", "\xEF\xBB\xBF{}"},
    {"trailing_text", R"({"port": 1} trailing)"},
    {"empty", ""},
    {"truncated", R"({"port": 1)"},
};
INSTANTIATE_TEST_SUITE_P(All, ServerPrefsMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::config
