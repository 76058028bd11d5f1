/*
 * Tests the plugin state on its way from JSON text to PluginState and on to the document. Most
 * cases give their text directly to parse_state; the last test goes through read_state_file with a
 * real file in a temporary folder. Documents are compared as dumped text, so the order of members
 * counts.
 */
#include "sonvex-plugin/state_file.hpp"

#include <gtest/gtest.h>

#include "sonvex-plugin/state_file_testing.hpp"

namespace sonvex_plugin {
namespace {

TEST(StateFile, ReadsRecordsInEitherForm) {
  // a.b comes twice, so nothing of its first, fuller record may remain. The unknown member "other"
  // is skipped, not refused. In the array form a missing tail keeps the defaults: [true] sets only
  // enabled, and [] sets nothing.
  auto state = parse_state(R"({
    "a.b": {"enabled": true, "config": {"z": 1, "a": [1, {"x": null}]}, "other": {"deep": []}},
    "c.d": [true],
    "e.f": {"config": {}},
    "g.h": [],
    "Any Key": {"enabled": false},
    "a.b": {"enabled": false}
  })");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->at("a.b").enabled);  // the later record counts
  EXPECT_EQ(state->at("c.d"), (PluginPersistedState{true, nlohmann::json::object()}));
  EXPECT_FALSE(state->at("e.f").enabled);
  EXPECT_EQ(state->at("g.h"), PluginPersistedState{});
  EXPECT_TRUE(state->contains("Any Key"));

  auto config = parse_state(R"({"a.b": [false, {"z": 1, "a": 2.5}]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->at("a.b").config, (nlohmann::json{{"a", 2.5}, {"z", 1}}));
}

TEST(StateFile, AnythingButOneObjectOfRecordsIsUnreadable) {
  // A repeated member inside a record is refused, although a repeated id is not. The \xff key is
  // not valid UTF-8, and the empty text holds no JSON value at all.
  const char* bad[] = {"[1]",
                       "1",
                       "{} x",
                       "{\"a.b\": {\"enabled\": \"true\"}}",
                       "{\"a.b\": {\"enabled\": null}}",
                       "{\"a.b\": {\"config\": []}}",
                       "{\"a.b\": {\"enabled\": true, \"enabled\": true}}",
                       "{\"a.b\": [true, {}, 1]}",
                       "{\"\xff\": {}}",
                       ""};
  for (const char* text : bad) EXPECT_FALSE(parse_state(text)) << text;
}

TEST(StateFile, TheDocumentKeepsEnabledBeforeConfigAndConfigKeysInByteOrder) {
  PluginState state;
  // The keys go in as b, B, a and must come out as B, a, b: byte 0x42 sorts before 0x61 and 0x62.
  state["a.b"] = {true, nlohmann::json{{"b", 1}, {"B", 2}, {"a", "x"}}};
  EXPECT_EQ(state_document(state).dump(),
            R"({"a.b":{"enabled":true,"config":{"B":2,"a":"x","b":1}}})");
  EXPECT_EQ(state_document({}).dump(), "{}");
}

// The mark that names a plugin which took the program down while starting survives
// the file, and a record without it keeps its old form.
TEST(StateFile, TheStartMarkIsWrittenOnlyWhileSetAndReadBack) {
  PluginState state;
  state["a.b"] = {true, nlohmann::json::object(), true};
  const auto text = state_document(state).dump();
  EXPECT_EQ(text, R"({"a.b":{"enabled":true,"config":{},"starting":true}})");
  auto read = parse_state(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->at("a.b").starting);
  // The mark must be a real boolean; a 1 makes the whole text unreadable.
  EXPECT_FALSE(parse_state(R"({"a.b":{"enabled":true,"starting":1}})"));
  state["a.b"].starting = false;
  EXPECT_EQ(state_document(state).dump(), R"({"a.b":{"enabled":true,"config":{}}})");
}

TEST(StateFile, AMissingFileIsEmptyAndAnUnreadableOneIsFlagged) {
  testing::TempDir dir;
  const auto path = dir.path() / "plugin-state.json";
  auto missing = read_state_file(path);
  EXPECT_TRUE(missing.state.empty());
  EXPECT_FALSE(missing.unreadable);
  // This is well-formed JSON but no map of records, so the flag covers more than broken syntax.
  testing::write_file(path, "[1]");
  auto unreadable = read_state_file(path);
  EXPECT_TRUE(unreadable.state.empty());
  EXPECT_TRUE(unreadable.unreadable);
}

}  // namespace
}  // namespace sonvex_plugin
