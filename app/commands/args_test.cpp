/*
 * Feeds payloads to take_args for commands found in the real catalogue and checks either the
 * refusal text or the values read. The take helper joins lookup and reading, so each case names a
 * command and a payload. Two tables cover refusals, one for single values of the wrong kind and
 * one for payloads that fail as a whole; the last test covers what is accepted. Since the expected
 * texts and positions come from the catalogue's declarations, renaming or reordering a command's
 * arguments there changes the results here.
 */
#include "app/commands/args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex::app {
namespace {

// A name the catalogue lacks becomes an ordinary error instead of a null dereference. In the
// refusal tables that text matches no expected one, so a mistyped command name fails its row.
std::expected<Args, std::string> take(std::string_view command, Payload payload) {
  const auto* spec = find_command(command);
  if (!spec) return std::unexpected(std::string("no such command"));
  return take_args(*spec, payload);
}

// Builds balanced nesting: a depth of 2 gives "[[]]". The depth must not be negative, because it
// is converted to an unsigned length.
std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Compares whole texts, so both the frame and the detail are pinned. For a u16, 8554.0 is a type
// error although its fraction is zero, while -1 and 70000 are integers of the right type outside
// 0..65535 and give "invalid value". In the themeColor row both arguments are bad, yet language is
// reported because it is declared first. Errors inside a record or list, such as the missing gain,
// still carry the key of the argument that holds them.
TEST(TakeArgs, RefusesWhatAKindDoesNotAccept) {
  struct Row {
    const char* name;
    const char* command;
    std::string payload;
    std::string want;
  };
  const Row rows[] = {
      {"missing required key", "enable_usb_mode", "{}",
       "invalid args `port` for command `enable_usb_mode`: command enable_usb_mode missing "
       "required key port"},
      {"u16 as a fraction", "enable_usb_mode", R"({"port": 8554.0})",
       "invalid args `port` for command `enable_usb_mode`: invalid type: floating point "
       "`8554.0`, expected u16"},
      {"u16 negative", "enable_usb_mode", R"({"port": -1})",
       "invalid args `port` for command `enable_usb_mode`: invalid value: integer `-1`, "
       "expected u16"},
      {"u16 too large", "enable_usb_mode", R"({"port": 70000})",
       "invalid args `port` for command `enable_usb_mode`: invalid value: integer `70000`, "
       "expected u16"},
      {"u16 as text", "enable_usb_mode", R"({"port": "8554"})",
       "invalid args `port` for command `enable_usb_mode`: invalid type: string \"8554\", "
       "expected u16"},
      {"text or null as a number", "enable_usb_mode", R"({"port": 1, "deviceSerial": 5})",
       "invalid args `deviceSerial` for command `enable_usb_mode`: invalid type: integer `5`, "
       "expected a string"},
      {"boolean as a number", "set_mute_state", R"({"isMuted": 1})",
       "invalid args `isMuted` for command `set_mute_state`: invalid type: integer `1`, expected "
       "a boolean"},
      {"null for a boolean is a type error", "set_mute_state", R"({"isMuted": null})",
       "invalid args `isMuted` for command `set_mute_state`: invalid type: null, expected a "
       "boolean"},
      {"text as an array", "save_ui_prefs", R"({"language": [], "themeColor": ""})",
       "invalid args `language` for command `save_ui_prefs`: invalid type: sequence, expected a "
       "string"},
      {"first argument in declared order", "save_ui_prefs", R"({"themeColor": 1})",
       "invalid args `language` for command `save_ui_prefs`: command save_ui_prefs missing "
       "required key language"},
      {"number or null as text", "set_window_shadow", R"({"radius": "4"})",
       "invalid args `radius` for command `set_window_shadow`: invalid type: string \"4\", "
       "expected f64"},
      {"json value missing", "set_plugin_config", R"({"id": "a", "key": "k"})",
       "invalid args `value` for command `set_plugin_config`: command set_plugin_config missing "
       "required key value"},
      {"record key missing", "update_audio_settings", R"({"settings": {}})",
       "invalid args `settings` for command `update_audio_settings`: missing field `gain`"},
      {"list element", "set_window_blur", R"({"regions": [1]})",
       "invalid args `regions` for command `set_window_blur`: invalid type: integer `1`, "
       "expected struct BlurRect"},
  };
  for (const auto& row : rows) {
    auto got = take(row.command, row.payload);
    // error() may only be called when no value is held, so an accepted payload has to end the test
    // here, before the comparison.
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), row.want) << row.name;
  }
}

// These payloads fail before any single argument can be judged, so the refusal names port, the
// first declared key, even where port itself is fine. In the last row port is 1 and the fault lies
// in the undeclared key x: 200 arrays inside the object pass the limit of 128 levels.
TEST(TakeArgs, RefusesBrokenPayloadsAtTheFirstKey) {
  struct Row {
    const char* name;
    Payload payload;
    // Only a prefix is compared. For the payload that does not parse, it stops after the frame,
    // leaving the parser's own wording unpinned.
    std::string starts_with;
  };
  const Row rows[] = {
      {"bytes", std::vector<std::byte>{std::byte{1}},
       "invalid args `port` for command `enable_usb_mode`: command enable_usb_mode expected a "
       "value for key port but the IPC call used a bytes payload"},
      {"does not parse", std::string("{\"port\": "),
       "invalid args `port` for command `enable_usb_mode`: "},
      {"repeated key", std::string(R"({"port": 1, "port": 2})"),
       "invalid args `port` for command `enable_usb_mode`: duplicate key"},
      {"nested too deep", std::string("{\"port\": 1, \"x\": " + deep_array(200) + "}"),
       "invalid args `port` for command `enable_usb_mode`: recursion limit exceeded"},
  };
  for (const auto& row : rows) {
    auto got = take("enable_usb_mode", row.payload);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().starts_with(row.starts_with)) << row.name << ": " << got.error();
  }
}

// The type given to get must be exactly the one stored for the argument's kind, since std::get
// throws on any other alternative. An optional text is therefore read as
// std::optional<std::string> even when a string was sent.
TEST(TakeArgs, AcceptsOptionalsExtrasAndNonObjects) {
  // 65535 is the largest port that fits. The missing deviceSerial still takes position 1, as an
  // empty optional, so later positions would not shift.
  auto absent = take("enable_usb_mode", std::string(R"({"port": 65535, "extra": [1, 2]})"));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->get<std::uint16_t>(0), 65535);
  EXPECT_FALSE(absent->get<std::optional<std::string>>(1));

  auto null_serial = take("enable_usb_mode", std::string(R"({"port": 0, "deviceSerial": null})"));
  ASSERT_TRUE(null_serial);
  EXPECT_FALSE(null_serial->get<std::optional<std::string>>(1));

  auto serial = take("enable_usb_mode", std::string(R"({"port": 1, "deviceSerial": "X1"})"));
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->get<std::optional<std::string>>(1), "X1");

  // Not an object: counts as {}, so only the optional arguments can be supplied.
  auto not_object = take("set_dock_badge", std::string("[1]"));
  ASSERT_TRUE(not_object);
  EXPECT_FALSE(not_object->get<std::optional<std::string>>(0));

  // The null that is refused for a boolean is a real value for this kind, and it arrives as a JSON
  // null. Leaving the key out is still refused, as the "json value missing" row shows.
  auto value = take("set_plugin_config", std::string(R"({"id": "a", "key": "k", "value": null})"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->get<Json>(2).is_null());

  // A command without arguments never looks at its payload.
  EXPECT_TRUE(take("stop_server", std::vector<std::byte>{}));
}

}  // namespace
}  // namespace sonvex::app
