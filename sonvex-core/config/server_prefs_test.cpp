/*
 * Tests how server.json is written, read and repaired, each time in a scoped config folder. The
 * plain tests cover the exact default text, a full round trip, a refused save and files with
 * missing members. A parameterised test then feeds in damaged files and checks both the loaded
 * record and the log, captured by a ScopedCapture that must exist before the load. A damaged
 * member should cost only itself, a damaged document all its members, and either way there is
 * exactly one warning.
 */
#include "sonvex-core/config/server_prefs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::config {
namespace {

using testing::ScopedConfigDir;

// Creates the folder first, since an ofstream does not. Binary mode keeps the bytes as given,
// which the damaged texts rely on.
void write_prefs(const ScopedConfigDir& dir, std::string_view text) {
  std::filesystem::create_directories(dir.dir());
  std::ofstream(dir.dir() / "server.json", std::ios::binary) << text;
}

// Compares the raw text, so the order of members, the indent of two and the absence of a final
// newline are all fixed here.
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
  // Initialised by position, so reordering the members of ServerPrefs changes what this means.
  // Each value differs from its default; a member left out of the JSON would come back as the
  // default and fail the comparison.
  ServerPrefs p{9000,       9443,  {"https://a.b", "http://[::1]:8080"}, "web",
                "10.0.0.2", false, "Sonvex Virtual Microphone",          false};
  ASSERT_TRUE(save_server_prefs(p));
  EXPECT_EQ(load_server_prefs(), p);
}

TEST(ServerPrefs, SaveRefusesAnInvalidOriginAndWritesNothing) {
  ScopedConfigDir dir;
  ServerPrefs p;
  // Two entries are invalid, and the error must name the first of them.
  p.web_allowed_origins = {"https://ok.lan", "https://x.lan/", "http://*.lan"};
  auto saved = save_server_prefs(p);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("invalid webAllowedOrigins entry 'https://x.lan/'"))
      << saved.error();
  EXPECT_FALSE(std::filesystem::exists(dir.dir()));
}

TEST(ServerPrefs, PartialFilesKeepDefaultsForMissingMembers) {
  ScopedConfigDir dir;
  // "Port" differs from "port" in case and so counts as an unknown key: the port stays 8554
  // instead of becoming 1.
  write_prefs(dir, R"({"muteSync": false, "Port": 1, "extra": {"x": [null]}, "mode": "bogus"})");
  ServerPrefs want;
  want.mute_sync = false;
  want.mode = "bogus";  // only parse_connection_mode judges the mode
  EXPECT_EQ(load_server_prefs(), want);
}

// One damaged file and how much of it is lost.
struct Malformed {
  const char* name;
  std::string_view text;
  const char* lost;  // the one member that falls back, or null: the whole file does
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class ServerPrefsMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ServerPrefsMalformed, CostsTheBadMemberOrTheWholeFileWithOneWarning) {
  ScopedConfigDir dir;
  write_prefs(dir, GetParam().text);
  sonvex_log::ScopedCapture capture;
  ServerPrefs want;
  // Each row with a lost member also sets webPort to 18700, which must survive. Rows without one
  // expect plain defaults, even where the text contains a readable port.
  if (GetParam().lost) want.web_port = 18700;  // the good member beside the bad one
  EXPECT_EQ(load_server_prefs(), want);
  auto records = capture.records();
  // Exactly one record: neither silence nor a second warning for the same file is accepted.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, sonvex_log::Level::Warn);
  EXPECT_EQ(records[0].target, "sonvex_core::config");
  const auto path = (dir.dir() / "server.json").string();
  const std::string prefix =
      GetParam().lost ? fmt::format("[Config] {}: ignoring `{}` (", path, GetParam().lost)
                      : "[Config] ignoring malformed " + path + ": ";
  EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
}

// Ports must be written as integers within 16 bits: 70000 exceeds 65535, and 8e3 is refused for
// its form although 8000 would fit. In nul_inside the length 13 is needed, being 11 characters of
// valid JSON, the NUL and the x; without it the view would end at the NUL and the text would be
// valid.
const Malformed kMalformed[] = {
    {"port_too_large", R"({"webPort": 18700, "port": 70000})", "port"},
    {"port_negative", R"({"webPort": 18700, "port": -1})", "port"},
    {"port_as_string", R"({"port": "eighty", "webPort": 18700})", "port"},
    {"port_with_point", R"({"webPort": 18700, "port": 8554.0})", "port"},
    {"port_with_exponent", R"({"webPort": 18700, "port": 8e3})", "port"},
    {"null_member", R"({"webPort": 18700, "outputDevice": null})", "outputDevice"},
    {"bool_as_number", R"({"webPort": 18700, "autoBind": 1})", "autoBind"},
    {"origins_not_strings", R"({"webPort": 18700, "webAllowedOrigins": ["https://a.b", 3]})",
     "webAllowedOrigins"},
    {"origins_null", R"({"webPort": 18700, "webAllowedOrigins": null})", "webAllowedOrigins"},
    {"duplicate_key", R"({"port": 1, "port": 1})", nullptr},
    {"not_an_object", R"(["port"])", nullptr},
    {"bom", "\xEF\xBB\xBF{}", nullptr},
    {"trailing_text", R"({"port": 1} trailing)", nullptr},
    {"empty", "", nullptr},
    {"truncated", R"({"port": 1)", nullptr},
    {"nul_inside", std::string_view("{\"port\": 1}\0x", 13), nullptr},
    {"too_deep",
     "{\"x\": "
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
     "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     nullptr},
};
// Row names become test names, which is why they use underscores instead of blanks.
INSTANTIATE_TEST_SUITE_P(All, ServerPrefsMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::config
