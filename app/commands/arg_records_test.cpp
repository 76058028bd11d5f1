/*
 * Pins down which JSON the argument readers accept, what they fill in for absent members and how
 * they word a refusal. The tests feed small literal documents to the public readers and look at
 * the record or the error. Larger sets of refusals are tables of rows, whose name is printed when
 * a row fails. The menu table compares whole messages, while the DSP table looks for a fragment.
 */
#include "app/commands/arg_records.hpp"

#include <gtest/gtest.h>

#include "app/commands/records.hpp"

namespace sonvex::app {
namespace {

// Dereferences the parse result unchecked, so the text must be well-formed JSON.
Json parse(std::string_view text) { return *sonvex_core::config::parse_json_text(text); }

// The thirteen required members, in order, as an object body without braces.
constexpr std::string_view kRequiredDsp =
    R"("gain": 1, "nsEnabled": true, "nsType": "RNNoise", "nsIntensity": 80,
       "dereverbEnabled": false, "dereverbLevel": 50, "agcEnabled": false, "agcTarget": 16000,
       "agcAttack": 50, "agcDecay": 50, "vadEnabled": false, "vadThreshold": -40,
       "aecEnabled": false)";

// A non-empty `extra` has to begin with its own comma, as it is appended straight after the last
// required member.
Json dsp_with(std::string_view extra) {
  std::string text = "{" + std::string(kRequiredDsp) + std::string(extra) + "}";
  return parse(text);
}

// Gives the required members plus a key the record does not know, which must be ignored. The
// absent buffer length, processing chain and equalizer must come out as 300, empty and the
// defaults.
TEST(ReadDspSettings, DefaultsTheLastThreeAndAnswersFloatsAsFloats) {
  auto got = read_dsp_settings(dsp_with(R"(, "audioDevice": "kept by the window")"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->output_buffer_ms, 300u);
  EXPECT_TRUE(got->processing_chain.empty());
  EXPECT_EQ(got->equalizer, sonvex_audio::dsp::EqualizerConfig::defaults());
  // The input has 80 and 1 as integers; finding 80.0 and 1.0 in the output shows that the text
  // follows the member's type, not the way the number was sent.
  const auto text = dsp_settings_text(*got);
  EXPECT_NE(text.find(R"("nsIntensity":80.0)"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"gain":1.0,"nsEnabled":true,)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("equalizer":{"enabled":false,"preAmp":0.0,"gains":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]}})"))
      << text;
}

TEST(ReadDspSettings, RefusesWhatTheRecordDoesNotHold) {
  struct Row {
    const char* name;
    Json value;
    std::string has;
  };
  // With several members absent, the first in declaration order, gain, is named. Having a default
  // does not make null acceptable: outputBufferMs may be left out but not null. The arrays fail on
  // either bound, 17 being above 16 and 2 below the 13 required.
  const Row rows[] = {
      {"gain and aecEnabled missing", parse(R"({"nsEnabled": true})"), "missing field `gain`"},
      {"null member", dsp_with(R"(, "outputBufferMs": null)"), "outputBufferMs"},
      {"fractional buffer", dsp_with(R"(, "outputBufferMs": 300.5)"), "outputBufferMs"},
      {"negative buffer", dsp_with(R"(, "outputBufferMs": -1)"), "outputBufferMs"},
      {"gain as text", parse(R"({"gain": "1"})"), "gain"},
      {"equalizer without gains", dsp_with(R"(, "equalizer": {"enabled": true, "preAmp": 0})"),
       "missing field `gains`"},
      {"array too long", parse("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"),
       "invalid length 17, expected struct AudioDspSettings with 16 elements"},
      {"array stops before a required value", parse("[1, true]"),
       "invalid length 2, expected struct AudioDspSettings with 16 elements"},
      {"neither object nor array", Json(5), "expected struct AudioDspSettings"},
  };
  for (const auto& row : rows) {
    auto got = read_dsp_settings(row.value);
    // ASSERT ends the whole test at the first row that is accepted, since got.error() on the next
    // line is valid only for a refusal.
    ASSERT_FALSE(got) << row.name;
    EXPECT_NE(got.error().find(row.has), std::string::npos) << row.name << ": " << got.error();
  }
}

// Sixteen values in declaration order: 5000 stands at index 13 for the buffer length, and the last
// is the equalizer, again as an array. Three gains stay three, so the reader does not force the
// ten that the defaults have.
TEST(ReadDspSettings, AcceptsTheArrayFormsAndAnyGainsLength) {
  auto array = read_dsp_settings(parse(
      R"([0, false, "Speexdsp", 50, false, 50, false, 16000, 50, 50, false, -40, false, 5000,
          ["NoiseReduction"], [true, 2.5, [1, 2, 3]]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->ns_type, "Speexdsp");
  EXPECT_EQ(array->output_buffer_ms, 5000u);
  EXPECT_EQ(array->processing_chain, std::vector<std::string>{"NoiseReduction"});
  EXPECT_TRUE(array->equalizer.enabled);
  EXPECT_EQ(array->equalizer.gains.size(), 3u);
}

TEST(ReadServerPrefs, DefaultsEveryMissingMember) {
  auto empty = read_server_prefs(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, sonvex_core::config::ServerPrefs{});
  // One given member must not disturb the others: webPort keeps its default, 8443.
  auto port_only = read_server_prefs(parse(R"({"port": 9000})"));
  ASSERT_TRUE(port_only);
  EXPECT_EQ(port_only->port, 9000);
  EXPECT_EQ(port_only->web_port, 8443);
  // Two of eight values are given; the rest fall back to their defaults, mode among them.
  auto array = read_server_prefs(parse(R"([9000, 9443])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->web_port, 9443);
  EXPECT_EQ(array->mode, "wifi");
  // Nine values exceed the eight keys, so the length alone refuses this.
  EXPECT_FALSE(read_server_prefs(parse("[1,2,[],\"wifi\",\"\",true,\"\",true,0]")));
  // A fractional port is refused, not rounded.
  EXPECT_FALSE(read_server_prefs(parse(R"({"port": 8554.5})")));
}

TEST(ReadTrayRecords, RequireEveryMember) {
  auto state = read_tray_state(parse(R"({"windowVisible": true, "isStreaming": false})"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->window_visible);
  EXPECT_EQ(read_tray_state(parse(R"({"windowVisible": true})")).error(),
            "missing field `isStreaming`");
  EXPECT_TRUE(read_tray_state(parse("[false, true]")));
  // Seven members are absent; the message names `show`, the first one after `tooltip` in the
  // reader's order.
  EXPECT_EQ(read_tray_strings(parse(R"({"tooltip": "t"})")).error(), "missing field `show`");
  EXPECT_EQ(read_tray_strings(parse(R"(["t","s","h","a","b","e","c"])")).error(),
            "invalid length 7, expected struct TrayMenuStrings with 8 elements");
}

// Mixes both forms in one list, since each element is converted by itself.
TEST(ReadBlurRects, TakeObjectsAndFiveNumberLists) {
  auto rects = read_blur_rects(
      parse(R"([{"x": 1, "y": 2, "width": 3, "height": 4, "radius": 5}, [6, 7, 8, 9, 10]])"));
  ASSERT_TRUE(rects) << rects.error();
  ASSERT_EQ(rects->size(), 2u);
  EXPECT_EQ((*rects)[1], (BlurRect{6, 7, 8, 9, 10}));
  EXPECT_NE(read_blur_rects(parse("[[1, 2]]")).error().find("struct BlurRect"), std::string::npos);
}

TEST(ReadMenu, ReadsEveryKindAndRefusesTheFirstFault) {
  // One node of each kind. The separator carries a label that is ignored; the item has `kind`
  // after other keys, and its null accelerator reads as absent.
  auto menu = read_menu(parse(R"([
      {"kind": "separator", "label": "ignored"},
      {"id": "a", "label": "A", "kind": "item", "accelerator": null},
      {"kind": "check", "id": "c", "label": "C", "checked": true, "enabled": false},
      {"kind": "submenu", "label": "S", "role": "window", "items": []},
      {"kind": "predefined", "name": "quit"}])"));
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_EQ(menu->size(), 5u);
  EXPECT_TRUE(std::holds_alternative<MenuSeparator>((*menu)[0].node));
  const auto& item = std::get<MenuItem>((*menu)[1].node);
  // The item's text has no `enabled`, so this checks the default, while the check node below
  // overrides it with false.
  EXPECT_TRUE(item.enabled);
  EXPECT_FALSE(item.accelerator);
  EXPECT_FALSE(std::get<MenuCheck>((*menu)[2].node).enabled);
  EXPECT_EQ(std::get<MenuSubmenu>((*menu)[3].node).role, "window");
  EXPECT_FALSE(std::get<MenuPredefined>((*menu)[4].node).label);

  struct Row {
    const char* name;
    const char* text;
    std::string want;
  };
  // The deep row puts an item inside four submenus and expects the innermost text unchanged, with
  // no path added on the way up.
  const Row rows[] = {
      {"check without checked", R"([{"kind": "check", "id": "c", "label": "C"}])",
       "missing field `checked`"},
      {"predefined without name", R"([{"kind": "predefined"}])", "missing field `name`"},
      {"submenu without items", R"([{"kind": "submenu", "label": "S"}])", "missing field `items`"},
      {"no kind", R"([{"id": "a"}])", "missing field `kind`"},
      {"capital kind", R"([{"kind": "Item", "id": "a", "label": "A"}])",
       "unknown variant `Item`, expected one of `item`, `check`, `separator`, `submenu`, "
       "`predefined`"},
      {"enabled as text", R"([{"kind": "item", "id": "a", "label": "A", "enabled": "false"}])",
       "invalid type: string \"false\", expected a boolean"},
      {"a string node", R"(["item"])",
       "invalid type: string \"item\", expected internally tagged enum MenuNode"},
      {"deep label fault",
       R"([{"kind":"submenu","label":"1","items":[{"kind":"submenu","label":"2","items":[
           {"kind":"submenu","label":"3","items":[{"kind":"submenu","label":"4","items":[
           {"kind":"item","id":"x","label":7}]}]}]}]}])",
       "invalid type: integer `7`, expected a string"},
      {"not a list", R"({"kind": "item"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& row : rows) {
    auto got = read_menu(parse(row.text));
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), row.want) << row.name;
  }
}

}  // namespace
}  // namespace sonvex::app
