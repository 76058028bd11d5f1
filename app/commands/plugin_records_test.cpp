/*
 * Compares the written plugin list with literal JSON, so key order, nulls, left-out members and
 * number forms are all checked at once. Each table row starts from the same small manifest, adds
 * what it tests and names itself in a failure. The expected texts hold a single object, and the
 * loop adds the brackets of the list.
 */
#include "app/commands/plugin_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonvex::app {
namespace {

using sonvex_core::plugins::PluginInfo;

// Sets just the five texts. Everything else keeps its default, which the first row expects to see
// as empty lists and false flags.
PluginInfo bare() {
  PluginInfo info;
  info.id = "dev.t.a";
  info.name = "A";
  info.version = "1.0";
  info.runtime = "wasm";
  info.kind = "utility";
  return info;
}

TEST(PluginRecords, AbsentMembersAreLeftOutOrNullAsEachRecordSays) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    PluginInfo info;
    std::string want;
  };
  std::vector<Row> rows;

  // Also pins what must not appear: author, description, ui, dsp, error, translations,
  // dependencies and configSchema have no key here.
  rows.push_back(
      {"bare manifest", bare(),
       R"({"id":"dev.t.a","name":"A","version":"1.0","runtime":"wasm","kind":"utility",)"
       R"("platforms":[],"capabilities":[],"enabled":false,"loaded":false,"dspNode":false})"});

  auto full = bare();
  full.author = "me";
  full.description = "d";
  full.platforms = {"linux"};
  full.capabilities = {"audio"};
  // The missing entry must come out as null, because a nested record keeps its keys.
  full.ui =
      sonvex_plugin::UiDescriptor{"buttons", "Pad", std::nullopt, {{"p", "P", "p.html", false}}};
  // The values go by position: insert_after, first, frame_size, realtime_safe,
  // allow_multiple_nodes. The absent first one is expected as null.
  full.dsp = sonvex_plugin::DspDescriptor{std::nullopt, true, 480, true, false};
  full.enabled = full.loaded = full.dsp_node = true;
  full.error = "boom";
  full.name_i18n = {{"zh", "甲"}};
  full.description_i18n = {{"de", "D"}};
  full.dependencies = {{"dev.t.b", ">=1", true}};
  rows.push_back(
      {"every member", full,
       R"({"id":"dev.t.a","name":"A","version":"1.0","author":"me","description":"d","runtime":"wasm",)"
       R"("kind":"utility","platforms":["linux"],"capabilities":["audio"],)"
       R"("ui":{"route":"buttons","label":"Pad","entry":null,"panels":[{"id":"p","label":"P","entry":"p.html","sidebar":false}]},)"
       R"("dsp":{"insertAfter":null,"first":true,"frameSize":480,"realtimeSafe":true,"allowMultipleNodes":false},)"
       R"("enabled":true,"loaded":true,"dspNode":true,"error":"boom","nameI18n":{"zh":"甲"},)"
       R"("descriptionI18n":{"de":"D"},"dependencies":[{"id":"dev.t.b","version":">=1","optional":true}]})"});

  auto schema = bare();
  // Only the key is set, so the "string" expected as its fieldType is the default of ConfigField.
  sonvex_plugin::ConfigField plain;
  plain.key = "k";
  sonvex_plugin::ConfigField select;
  select.key = "s";
  select.field_type = "select";
  select.label = "S";
  select.default_value = nlohmann::json(0.25);
  // Minus infinity must turn into null, while 2.5 stays and the step keeps its decimal as 1.0.
  select.min = -inf;
  select.max = 2.5;
  select.step = 1.0;
  // One option without a label and one with, to see both null and the text.
  select.options = {{"x", std::nullopt}, {"y", "Y"}};
  schema.config_schema = sonvex_plugin::ConfigSchema{{plain, select}};
  rows.push_back(
      {"config fields", schema,
       R"({"id":"dev.t.a","name":"A","version":"1.0","runtime":"wasm","kind":"utility",)"
       R"("platforms":[],"capabilities":[],"enabled":false,"loaded":false,"dspNode":false,)"
       R"("configSchema":{"fields":[)"
       R"({"key":"k","fieldType":"string","label":null,"description":null,"default":null,"min":null,"max":null,"step":null,"options":[]},)"
       R"({"key":"s","fieldType":"select","label":"S","description":null,"default":0.25,"min":null,"max":2.5,"step":1.0,)"
       R"("options":[{"value":"x","label":null},{"value":"y","label":"Y"}]}]}})"});

  for (const auto& row : rows) {
    // The braces make a list of one plugin.
    EXPECT_EQ(plugin_list_text({row.info}), "[" + row.want + "]") << row.name;
  }
}

}  // namespace
}  // namespace sonvex::app
