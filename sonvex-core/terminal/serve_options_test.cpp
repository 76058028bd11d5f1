/*
 * Pins down how command-line arguments and saved preferences combine. A table of cases runs
 * through one parameterized test against the two-argument overload; separate tests cover the mode
 * errors and the overload that loads the preferences itself. The small builders each change only
 * the preferences a case depends on, so the rest keep their defaults.
 */
#include "sonvex-core/terminal/serve_options.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::terminal {
namespace {

using config::ConnectionMode;
using config::ServerPrefs;

// auto_bind has to be off here, otherwise the saved address would be ignored whatever it holds.
ServerPrefs saved_bind(std::string address) {
  ServerPrefs prefs;
  prefs.auto_bind = false;
  prefs.bind_address = std::move(address);
  return prefs;
}

ServerPrefs saved_device(std::string device) {
  ServerPrefs prefs;
  prefs.output_device = std::move(device);
  return prefs;
}

ServerPrefs saved_mode(std::string mode) {
  ServerPrefs prefs;
  prefs.mode = std::move(mode);
  return prefs;
}

// The expected value is a whole ServeOptions, so a case also fails when a field it is not about
// changes.
struct Case {
  const char* name;
  ServeArgs args;
  ServerPrefs prefs;
  ServeOptions want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResolveServeOptions : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveServeOptions, MergesCommandLineOverSavedPreferences) {
  auto got = resolve_serve_options(GetParam().args, GetParam().prefs);
  // ASSERT stops the test here on an error, since the next line dereferences the result.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, GetParam().want);
}

// The two ports differ from each other and from the default 8554, so the result shows which one
// was taken.
ServerPrefs web_prefs() {
  ServerPrefs prefs;
  prefs.port = 9000;
  prefs.web_port = 9443;
  return prefs;
}

// Expected values are positional: bind address, output device, port, mode. The rows come in pairs
// where it matters: a saved value is trimmed or dropped, while the same kind of value from the
// command line passes through unchanged.
const Case kCases[] = {
    {"defaults", {}, {}, {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"web mode takes the web port",
     {.mode = "web"},
     web_prefs(),
     {std::nullopt, std::nullopt, 9443, ConnectionMode::Web}},
    {"command-line port also in web mode",
     {.port = 7000, .mode = "web"},
     web_prefs(),
     {std::nullopt, std::nullopt, 7000, ConnectionMode::Web}},
    {"saved bind trimmed",
     {},
     saved_bind("  192.168.1.5 \t"),
     {"192.168.1.5", std::nullopt, 8554, ConnectionMode::Wifi}},
    {"saved any address",
     {},
     saved_bind("0.0.0.0"),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"saved blank bind",
     {},
     saved_bind("   "),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"saved bind ignored in usb mode",
     {.mode = "usb"},
     saved_bind("192.168.1.5"),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Usb}},
    {"saved bind ignored with auto bind",
     {},
     [] {
       auto p = saved_bind("192.168.1.5");
       // The address alone would be used, so an empty result can only come from this flag.
       p.auto_bind = true;
       return p;
     }(),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"command-line bind unchanged in usb mode",
     {.mode = "usb", .bind = "0.0.0.0"},
     {},
     {"0.0.0.0", std::nullopt, 8554, ConnectionMode::Usb}},
    {"command-line bind not trimmed",
     {.bind = " 10.0.0.1 "},
     {},
     {" 10.0.0.1 ", std::nullopt, 8554, ConnectionMode::Wifi}},
    {"saved device trimmed",
     {},
     saved_device("  Speakers (USB) "),
     {std::nullopt, "Speakers (USB)", 8554, ConnectionMode::Wifi}},
    {"saved auto",
     {},
     saved_device(" auto "),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"saved default",
     {},
     saved_device("default"),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
    {"other letter case is a name",
     {},
     saved_device("DEFAULT"),
     {std::nullopt, "DEFAULT", 8554, ConnectionMode::Wifi}},
    {"command-line device unchanged",
     {.device = " auto "},
     {},
     {std::nullopt, " auto ", 8554, ConnectionMode::Wifi}},
    {"command-line mode overrides a bad saved one",
     {.mode = "wifi"},
     saved_mode("WiFi"),
     {std::nullopt, std::nullopt, 8554, ConnectionMode::Wifi}},
};
INSTANTIATE_TEST_SUITE_P(All, ResolveServeOptions, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "command-line bind not trimmed"
                           // becomes command_line_bind_not_trimmed. Two case names differing only
                           // in punctuation would collide.
                           std::string name = info.param.name;
                           for (auto& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Mode matching is exact: neither letter case nor surrounding blanks are forgiven, and the message
// quotes the text as it was given, from either source.
TEST(ResolveServeOptionsErrors, NameTheOffendingModeText) {
  auto saved = resolve_serve_options({}, saved_mode("WiFi"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "invalid mode 'WiFi' (expected wifi, usb or web)");
  auto given = resolve_serve_options({.mode = " usb"}, {});
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error(), "invalid mode ' usb' (expected wifi, usb or web)");
}

// Saves non-default values, then resolves with no arguments, so mode and port can only match if
// they were read back from the saved preferences.
TEST(ResolveServeOptionsFile, ReadsServerJson) {
  testing::ScopedConfigDir dir;
  ServerPrefs prefs;
  prefs.mode = "web";
  prefs.web_port = 9444;
  ASSERT_TRUE(config::save_server_prefs(prefs));
  auto got = resolve_serve_options({});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->mode, ConnectionMode::Web);
  EXPECT_EQ(got->port, 9444);
}

}  // namespace
}  // namespace sonvex_core::terminal
