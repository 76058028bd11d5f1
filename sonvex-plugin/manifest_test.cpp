/*
 * Feeds JSON text to PluginManifest::deserialize and checks either the manifest it fills or the
 * message and position of its error. Two small builders make the inputs: a minimal valid object
 * with room for extra members, and bracket nests of a chosen depth. The accepting tests cover
 * defaults, alternative forms and the nesting limit; the refused inputs sit in a table that one
 * parameterized test runs row by row.
 */
#include "sonvex-plugin/manifest.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace sonvex_plugin {
namespace {

// The five required keys; `extra` is spliced in after them.
std::string manifest(const std::string& extra = "") {
  // The closing brace comes last, so extra has to bring its own leading comma. Text meant to
  // follow the whole document is appended to the returned string instead.
  return R"({"id":"a.b","name":"A","version":"1.0.0","runtime":"native","entry":"plugin")" + extra +
         "}";
}

// nested(2) gives `[[]]`: the brackets balance at any depth, so only the depth itself can be
// refused.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The expected value is a default-constructed manifest with four of the five keys assigned;
// runtime stays at its default and is checked by its spelling below.
TEST(ManifestRead, OnlyTheRequiredKeysGiveEveryDefault) {
  auto m = PluginManifest::deserialize(manifest());
  ASSERT_TRUE(m) << m.error().text();
  PluginManifest want;
  want.id = "a.b", want.name = "A", want.version = "1.0.0", want.entry = "plugin";
  EXPECT_EQ(*m, want);
  EXPECT_EQ(m->api_version, 2u);
  EXPECT_EQ(m->kind, PluginKind::Utility);
  EXPECT_EQ(to_string(m->runtime), "native");
  EXPECT_EQ(to_string(PluginKind::Bridge), "bridge");
}

// Arrays fill a struct by position: `["r","l"]` sets the ui route and label, and
// `["e.f","^1",true]` a whole dependency. Keys are matched after unescaping, which is how the last
// member becomes icon. Null leaves an optional member empty.
TEST(ManifestRead, ReadsEverySectionAndSpelling) {
  auto m = PluginManifest::deserialize(manifest(R"(,
    "author": null, "description": "", "runtime_x": 1, "api_version": 7,
    "platforms": ["linux", "linux"], "apiVersion": 0, "kind": "dsp",
    "ui": ["r", "l"], "dsp": [], "config": {}, "name_i18n": {"zh": "x", "zh": "y"},
    "description_i18n": {}, "download_url": "d", "minHostVersion": null,
    "configSchema": {"fields": [{"key": "k", "field_type": "number", "min": 3,
                                 "default": null, "options": [["v"]], "extra": {"deep": [[{}]]}}]},
    "dependencies": [{"id": "c.d"}, ["e.f", "^1", true]],
    "\u0069con": "i"
  )"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->author);
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->api_version, 0u);  // the snake_case spelling is an unknown key
  EXPECT_EQ(m->platforms, (std::vector<std::string>{"linux", "linux"}));
  EXPECT_EQ(m->kind, PluginKind::Dsp);
  ASSERT_TRUE(m->ui);
  EXPECT_EQ(m->ui->route, "r");
  EXPECT_EQ(m->ui->label, "l");
  EXPECT_FALSE(m->ui->entry);
  // An empty array still yields a present descriptor holding its defaults; an empty optional would
  // not compare equal.
  EXPECT_EQ(m->dsp, DspDescriptor{});
  ASSERT_TRUE(m->config);
  EXPECT_EQ(*m->config, nlohmann::json::object());
  // A repeated key inside a map is no error and the later value wins, unlike a repeated struct
  // field such as `id`, which is refused.
  EXPECT_EQ(m->name_i18n.at("zh"), "y");
  EXPECT_EQ(m->download_url, "d");
  EXPECT_FALSE(m->min_host_version);
  ASSERT_TRUE(m->config_schema);
  const auto& field = m->config_schema->fields.at(0);
  // The input says number, but under a snake_case key that is skipped here, so the default
  // remains.
  EXPECT_EQ(field.field_type, "string");
  EXPECT_EQ(field.min, 3.0);
  EXPECT_FALSE(field.default_value);
  EXPECT_EQ(field.options, (std::vector<ConfigOption>{{"v", std::nullopt}}));
  EXPECT_EQ(m->dependencies,
            (std::vector<PluginDependency>{{"c.d", "", false}, {"e.f", "^1", true}}));
  EXPECT_EQ(m->icon, "i");
}

// The config value counts against the depth limit: 126 arrays inside the top-level object pass,
// while the ConfigTooDeep row has 127 failing. The value of an unknown key is only skipped, so its
// 5000 levels must not trip that limit.
TEST(ManifestRead, PanelsFrameSizesAndTheNestingLimit) {
  auto m = PluginManifest::deserialize(manifest(
      R"(,"ui":{"route":"r","label":"l","panels":[{"id":"p","label":"P","entry":"p.html"},)"
      R"({"id":"p","label":"Q","entry":"q.html","sidebar":false,"x":{"y":1}}]},)"
      R"("dsp":{"frameSize":480,"realtime_safe":true},"config":)" +
      nested(126) + R"(,"unknown":)" + nested(5000)));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->ui->panels.size(), 2u);
  EXPECT_TRUE(m->ui->panels[0].sidebar);
  EXPECT_FALSE(m->ui->panels[1].sidebar);
  EXPECT_EQ(m->dsp->frame_size, 480u);
  // The input sets realtime_safe to true, but that spelling is skipped and the default false
  // stays.
  EXPECT_FALSE(m->dsp->realtime_safe);

  // Zero and null must both be accepted as a frame size; the stored value is not checked.
  for (const char* size : {"0", "null"}) {
    auto d =
        PluginManifest::deserialize(manifest(std::string(R"(,"dsp":{"frameSize":)") + size + "}"));
    ASSERT_TRUE(d) << d.error().text();
  }
  auto trailing_blanks = PluginManifest::deserialize(manifest() + " \n\t\r ");
  EXPECT_TRUE(trailing_blanks);
}

// One refused input and its expected message, without the position suffix. The name ends up in the
// test's name, so it must be unique and use only letters, digits and underscores.
struct Reject {
  const char* name;
  std::string text;
  std::string message;
  int line = 0;  // 0: any position
  int column = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const Reject& r, std::ostream* os) { *os << r.name; }

const Reject kRejects[] = {
    {"IdAndEntryMissingNamesId", R"({"name":"A","version":"1","runtime":"wasm"})",
     "missing field `id`", 1, 43},
    {"CapitalIdIsUnknown", R"({"ID":"a.b","name":"A","version":"1","runtime":"wasm","entry":"e"})",
     "missing field `id`"},
    {"BothI18nSpellings", manifest(R"(,"name_i18n":{},"nameI18n":{})"),
     "duplicate field `nameI18n`"},
    {"BothDescriptionSpellings", manifest(R"(,"descriptionI18n":{},"description_i18n":{})"),
     "duplicate field `descriptionI18n`"},
    {"BothDownloadSpellings", manifest(R"(,"download_url":"a","downloadUrl":"b")"),
     "duplicate field `downloadUrl`"},
    {"IdTwiceBeforeItsValue", R"({"id":"a.b","id":5})", "duplicate field `id`", 1, 16},
    {"KindInCapitals", manifest(R"(,"kind":"DSP")"),
     "unknown variant `DSP`, expected one of `utility`, `dsp`, `ui`, `bridge`"},
    {"RuntimeUnknown", R"({"runtime":"lua"})", "unknown variant `lua`, expected `native` or `wasm`",
     1, 16},
    {"KindNull", manifest(R"(,"kind":null)"), "expected value"},
    {"RuntimeNumber", R"({"runtime":5})", "expected value", 1, 12},
    {"ApiVersionFloat", manifest(R"(,"apiVersion":2.0)"),
     "invalid type: floating point `2.0`, expected u32"},
    {"ApiVersionNegative", manifest(R"(,"apiVersion":-1)"),
     "invalid value: integer `-1`, expected u32"},
    {"ApiVersionTooLarge", manifest(R"(,"apiVersion":4294967296)"),
     "invalid value: integer `4294967296`, expected u32"},
    {"ApiVersionNull", manifest(R"(,"apiVersion":null)"), "invalid type: null, expected u32"},
    {"UiArrayTooShort", manifest(R"(,"ui":["r"])"),
     "invalid length 1, expected struct UiDescriptor with 4 elements"},
    {"UiEmptyNamesRoute", manifest(R"(,"ui":{})"), "missing field `route`"},
    {"UiOnlyLabel", manifest(R"(,"ui":{"label":"l"})"), "missing field `route`"},
    {"UiString", manifest(R"(,"ui":"x")"),
     "invalid type: string \"x\", expected struct UiDescriptor"},
    {"PlatformsNull", manifest(R"(,"platforms":null)"), "invalid type: null, expected a sequence"},
    {"PlatformNumber", manifest(R"(,"platforms":[1])"),
     "invalid type: integer `1`, expected a string"},
    {"NameI18nNull", manifest(R"(,"nameI18n":null)"), "invalid type: null, expected a map"},
    {"SidebarNull",
     manifest(
         R"(,"ui":{"route":"r","label":"l","panels":[{"id":"p","label":"P","entry":"e","sidebar":null}]})"),
     "invalid type: null, expected a boolean"},
    {"PanelLabelTwice",
     manifest(R"(,"ui":{"route":"r","label":"l","panels":[{"id":"p","label":"P","label":"P"}]})"),
     "duplicate field `label`"},
    {"PanelsNull", manifest(R"(,"ui":{"route":"r","label":"l","panels":null})"),
     "invalid type: null, expected a sequence"},
    {"FieldsNull", manifest(R"(,"configSchema":{"fields":null})"),
     "invalid type: null, expected a sequence"},
    {"OptionsNull", manifest(R"(,"configSchema":{"fields":[{"key":"k","options":null}]})"),
     "invalid type: null, expected a sequence"},
    {"DependencyVersionNull", manifest(R"(,"dependencies":[{"id":"c.d","version":null}])"),
     "invalid type: null, expected a string"},
    {"DependencyOfFourElements", manifest(R"(,"dependencies":[["c.d","1",true,1]])"),
     "trailing characters"},
    {"MinAsText", manifest(R"(,"configSchema":{"fields":[{"key":"k","min":"3"}]})"),
     "invalid type: string \"3\", expected f64"},
    {"FrameSizeNegative", manifest(R"(,"dsp":{"frameSize":-1})"),
     "invalid value: integer `-1`, expected u64"},
    {"FrameSizeFraction", manifest(R"(,"dsp":{"frameSize":1.5})"),
     "invalid type: floating point `1.5`, expected u64"},
    {"FrameSizeWholeFloat", manifest(R"(,"dsp":{"frameSize":480.0})"),
     "invalid type: floating point `480.0`, expected u64"},
    {"FrameSizeExponent", manifest(R"(,"dsp":{"frameSize":1e3})"),
     "invalid type: floating point `1000.0`, expected u64"},
    {"FrameSizeText", manifest(R"(,"dsp":{"frameSize":"480"})"),
     "invalid type: string \"480\", expected u64"},
    {"MalformedUnknownValue", manifest(R"(,"x":[1,])"), "trailing comma"},
    {"TrailingText", manifest() + " x", "trailing characters"},
    {"TrailingComma", R"({"id":"a.b",})", "trailing comma", 1, 13},
    {"TopLevelString", R"("x")", "invalid type: string \"x\", expected struct PluginManifest", 1,
     3},
    {"TopLevelNull", "null", "invalid type: null, expected struct PluginManifest"},
    {"ArrayTooShort", R"(["a.b","A"])",
     "invalid length 2, expected struct PluginManifest with 27 elements"},
    {"KeyNotAString", R"({1:2})", "key must be a string", 1, 2},
    {"ConfigTooDeep", manifest(R"(,"config":)" + nested(127)), "recursion limit exceeded"},
    {"EofInObject", R"({"id":"a.b")", "EOF while parsing an object"},
    {"EofInString", R"({"id":"a.b)", "EOF while parsing a string"},
    {"EofInList", R"({"platforms":[)", "EOF while parsing a list"},
    {"EofBeforeValue", R"({"id":)", "EOF while parsing a value"},
    {"Empty", "", "EOF while parsing a value", 1, 0},
    {"LineCounting", "{\n  \"id\": \"a.b\",\n  \"id\": 1\n}", "duplicate field `id`", 3, 6},
    {"ControlCharacter", "{\"id\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {"BadEscape", R"({"id":"\q"})", "invalid escape"},
    {"LeadingZero", manifest(R"(,"apiVersion":02)"), "invalid number"},
};

class ManifestRejects : public ::testing::TestWithParam<Reject> {};

TEST_P(ManifestRejects, WithTheReadersMessageAndPosition) {
  const auto& c = GetParam();
  auto m = PluginManifest::deserialize(c.text);
  // Stops the case if the text was accepted, because error() below requires that there is no
  // value.
  ASSERT_FALSE(m);
  const std::string text = m.error().text();
  if (c.line > 0) {
    EXPECT_EQ(text, c.message + " at line " + std::to_string(c.line) + " column " +
                        std::to_string(c.column));
  } else {
    // Without a fixed position the message is compared alone, but the rendered text must still end
    // in some line and column.
    EXPECT_EQ(m.error().message, c.message) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(" at line [0-9]+ column [0-9]+$"))) << text;
  }
}

// Each case is named after its row, as in
// All/ManifestRejects.WithTheReadersMessageAndPosition/KindNull, so a test filter can pick a
// single one.
INSTANTIATE_TEST_SUITE_P(All, ManifestRejects, ::testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_plugin
