/*
 * Runs the server preference commands against a scoped configuration folder and a captured
 * console. Tests compare the printed text, then read server.json back, either through
 * load_server_prefs for its meaning or as raw text to show that nothing was written. Two tests
 * plant a damaged file by hand first, to pin down what a later change keeps and what falls back to
 * defaults.
 */
#include "sonvex-cli/commands/server_prefs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::commands {
namespace {

using sonvex_core::config::load_server_prefs;

// GoogleTest builds a new fixture for each test, so no stored preference carries over from one
// test to the next; within a test the file persists between calls.
class ServerPrefsCommands : public ::testing::Test {
 protected:
  // The raw contents of server.json, so that a rewrite with equal meaning but different text would
  // also be noticed. A file that can't be opened gives an empty string.
  std::string file_text() {
    std::ostringstream text;
    text << std::ifstream(dir_.dir() / "server.json").rdbuf();
    return text.str();
  }
  sonvex_core::testing::ScopedConfigDir dir_;
  testing::CapturedConsole io_;
};

// No file has been written at this point, so the values are the built-in defaults. The empty
// outputDevice still leaves a space after its colon.
TEST_F(ServerPrefsCommands, GetPrintsTheDefaultsAndThePath) {
  server_get(io_.console());
  EXPECT_EQ(io_.out.text(),
            "mode: wifi\nport: 8554\nwebPort: 8443\nwebAllowedOrigins: []\nbindAddress: 0.0.0.0\n"
            "autoBind: true\noutputDevice: \nfile: " +
                (dir_.dir() / "server.json").string() + "\n");
}

TEST_F(ServerPrefsCommands, SetStoresEachKeyByItsRuleAndPrintsWhatWasStored) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;
    // Checks the record loaded back from disk, separately from the printed text.
    std::function<bool(const sonvex_core::config::ServerPrefs&)> stored;
  };
  // The cases share one file and run in order. autoBind is true by default, so "off" comes first
  // and "yes" then makes a real change; likewise "[]" has to clear the two origins stored just
  // before it.
  const Case cases[] = {
      {"port", "+8600", "8600", [](const auto& p) { return p.port == 8600; }},
      {"port", "65535", "65535", [](const auto& p) { return p.port == 65535; }},
      {"webPort", "0", "0", [](const auto& p) { return p.web_port == 0; }},
      {"mode", "usb", "usb", [](const auto& p) { return p.mode == "usb"; }},
      {"autoBind", "off", "false", [](const auto& p) { return !p.auto_bind; }},
      {"autoBind", "yes", "true", [](const auto& p) { return p.auto_bind; }},
      {"bindAddress", " 10.0.0.2 ", " 10.0.0.2 ",
       [](const auto& p) { return p.bind_address == " 10.0.0.2 "; }},
      {"outputDevice", "", "", [](const auto& p) { return p.output_device.empty(); }},
      {"webAllowedOrigins", R"([ "https://a.example", "http://b.example:8080"])",
       R"(["https://a.example","http://b.example:8080"])",
       [](const auto& p) {
         return p.web_allowed_origins ==
                std::vector<std::string>{"https://a.example", "http://b.example:8080"};
       }},
      {"webAllowedOrigins", "[]", "[]",
       [](const auto& p) { return p.web_allowed_origins.empty(); }},
  };
  for (const auto& c : cases) {
    // A new console for each case, so the expected output is exactly one line.
    testing::CapturedConsole io;
    ASSERT_TRUE(server_set(c.key, c.value, io.console())) << c.key << " " << c.value;
    EXPECT_EQ(io.out.text(), fmt::format("{} = {}\n", c.key, c.shown));
    EXPECT_TRUE(c.stored(load_server_prefs())) << c.key << " " << c.value;
  }
  // The last case stored an empty list, which server_get must show as "[]".
  server_get(io_.console());
  EXPECT_NE(io_.out.text().find("webAllowedOrigins: []\n"), std::string::npos);
}

TEST_F(ServerPrefsCommands, SetRefusesBadValuesAndLeavesTheFile) {
  // Saves a value other than the default first, so the file exists and a reset to defaults would
  // show up in the comparison.
  ASSERT_TRUE(server_set("outputDevice", "Speakers", io_.console()));
  const auto before = file_text();
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // The numbers sit at the edges: 0 is a valid number but no valid port, and 65536 is one above
  // the largest accepted. muteSync is refused like any other unknown key.
  const Case cases[] = {
      {"port", "0", "port must be > 0"},
      {"port", "65536", "invalid port '65536'"},
      {"port", "80a", "invalid port '80a'"},
      {"port", "-1", "invalid port '-1'"},
      {"port", "", "invalid port ''"},
      {"webPort", "70000", "invalid webPort '70000'"},
      {"mode", "USB", "invalid mode 'USB' (expected wifi, usb or web)"},
      {"autoBind", "True", "invalid boolean 'True'"},
      {"webAllowedOrigins", R"({"a":1})",
       "webAllowedOrigins must be a JSON array of HTTP(S) origins"},
      {"webAllowedOrigins", "https://a.example",
       "webAllowedOrigins must be a JSON array of HTTP(S) origins"},
      {"webAllowedOrigins", "[1]", "webAllowedOrigins must be a JSON array of HTTP(S) origins"},
      {"muteSync", "true",
       "unknown key 'muteSync' (expected port, webPort, webAllowedOrigins, mode, bindAddress, "
       "autoBind, outputDevice)"},
  };
  for (const auto& c : cases) {
    auto got = server_set(c.key, c.value, io_.console());
    ASSERT_FALSE(got) << c.key << " " << c.value;
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(got.error().exit_status, kRefusedExit);
    // Compared after each refusal, so a write is pinned to the case that caused it.
    EXPECT_EQ(file_text(), before);
  }
  // A JSON array of strings gets past parse_origins, so this refusal comes from
  // validate_allowed_origins. The test asks only that the message name the offending origin.
  auto path = server_set("webAllowedOrigins", R"(["https://a.example/path"])", io_.console());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().exit_status, kRefusedExit);
  EXPECT_NE(path.error().text.find("https://a.example/path"), std::string::npos)
      << path.error().text;
  EXPECT_EQ(file_text(), before);
}

TEST_F(ServerPrefsCommands, SetOnAMalformedFileKeepsItAsideAndWritesDefaultsAndTheChange) {
  // An ofstream creates a file but not its folder, so the folder has to be made first.
  std::filesystem::create_directories(dir_.dir());
  std::ofstream(dir_.dir() / "server.json") << "{ not json";
  ASSERT_TRUE(server_set("port", "9000", io_.console()));
  auto prefs = load_server_prefs();
  EXPECT_EQ(prefs.port, 9000);
  // With the one changed member put back to its default, comparing whole records shows that
  // nothing else differs from the defaults.
  prefs.port = 8554;
  EXPECT_EQ(prefs, sonvex_core::config::ServerPrefs{});

  std::vector<std::filesystem::path> kept;
  // The name after the prefix varies, so the kept copy is found by its beginning.
  for (const auto& e : std::filesystem::directory_iterator(dir_.dir()))
    if (e.path().filename().string().starts_with("server.json.broken-")) kept.push_back(e.path());
  // An assertion rather than an expectation, because kept[0] is read next.
  ASSERT_EQ(kept.size(), 1u);
  std::ostringstream text;
  text << std::ifstream(kept[0]).rdbuf();
  EXPECT_EQ(text.str(), "{ not json");
}

// The text "eighty" can't be a port, so port falls back to 8554, while webPort 18700 in the same
// file survives the save that changes mode.
TEST_F(ServerPrefsCommands, SetOnAWrongTypedMemberLosesOnlyThatMember) {
  std::filesystem::create_directories(dir_.dir());
  std::ofstream(dir_.dir() / "server.json") << R"({"port": "eighty", "webPort": 18700})";
  ASSERT_TRUE(server_set("mode", "usb", io_.console()));
  const auto prefs = load_server_prefs();
  EXPECT_EQ(prefs.mode, "usb");
  EXPECT_EQ(prefs.web_port, 18700);
  EXPECT_EQ(prefs.port, 8554);
}

}  // namespace
}  // namespace sonvex_cli::commands
