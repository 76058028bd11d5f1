/*
 * Tests the manifest rules from the outside, mostly by feeding JSON text to parse_and_validate and
 * comparing the complete displayed error. A table of rule cases drives one parameterized test, and
 * separate tests cover plugin ids, the values carried by version mismatches, loading from a real
 * temporary folder, and the path of the code file. Most texts come from the manifest() helper,
 * which builds a minimal valid manifest to which a case adds the one thing it examines. Several
 * expectations depend on the program version being 2.2.3.
 */
#include "sonvex-plugin/manifest_rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace sonvex_plugin::manifest {
namespace {

// `extra` is pasted in just before the closing brace, so it has to begin with its own comma. The
// base text is valid by itself, which means a failure can be put down to the addition.
std::string manifest(const std::string& extra = "", const std::string& id = "a.b") {
  return R"({"id":")" + id + R"(","name":"A","version":"1.0.0","runtime":"native","entry":"p")" +
         extra + "}";
}

TEST(PluginId, FollowsTheReverseDnsRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // 64 + 1 + 63 gives exactly the longest permitted id, and the case that appends "c" makes 129
  // bytes, so both sides of the limit are covered.
  const std::string max_id = std::string(64, 'a') + "." + std::string(63, 'b');  // 128 bytes
  // "-.0" passes because a piece may consist of a hyphen or a digit alone. The last entry spells a
  // non-ASCII letter as its two UTF-8 bytes, neither of which is an id character.
  const Case cases[] = {{"a.b", true},         {"tools.pitch-shift2", true},
                        {"-.0", true},         {max_id, true},
                        {max_id + "c", false}, {"ab", false},
                        {"", false},           {".a.b", false},
                        {"a.b.", false},       {"a..b", false},
                        {"A.b", false},        {"a_b.c", false},
                        {"a.\xc3\xa9", false}};
  // Guards the limit cases: if the length were miscounted, they could pass or fail for the wrong
  // reason.
  ASSERT_EQ(max_id.size(), 128u);
  for (const auto& c : cases) EXPECT_EQ(is_valid_plugin_id(c.id), c.valid) << c.id;
}

// One row of the table. `name` becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct Rule {
  const char* name;
  std::string text;
  std::string display;  // empty: valid
};

// Found by GoogleTest through the namespace of Rule, so a failing case prints its short name
// instead of the raw contents of the struct.
void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

// Expected texts are matched in full, so rewording a message means changing its row. IdRuleFirst
// breaks the id, name, version and entry rules at once and expects only the id message, which pins
// the order. The HostVersion rows are written around host 2.2.3 and need adjusting when the
// program version changes. In ReaderFailure the added comma is character 72 of the line, and the
// reported column 73 is the closing brace after it.
const Rule kRules[] = {
    {"Valid", manifest(), ""},
    {"IdRuleFirst", R"({"id":"Foo.bar","name":"","version":"x","runtime":"native","entry":""})",
     "plugin manifest validation failed: invalid plugin id Foo.bar: expect reverse-DNS lowercase "
     "alphanumeric with a dot"},
    {"EmptyName", R"({"id":"a.b","name":"","version":"1.0.0","runtime":"native","entry":"p"})",
     "plugin manifest validation failed: name must not be empty"},
    {"BlankNamePasses",
     R"({"id":"a.b","name":" ","version":"1.0.0","runtime":"native","entry":"p"})", ""},
    {"TwoPartVersion", R"({"id":"a.b","name":"A","version":"1.0","runtime":"native","entry":"p"})",
     "plugin manifest validation failed: invalid semver version 1.0: unexpected end of input "
     "while parsing minor version number"},
    {"PreAndBuildVersion",
     R"({"id":"a.b","name":"A","version":"1.0.0-beta.1+build.5","runtime":"native","entry":"p"})",
     ""},
    {"EmptyEntry", R"({"id":"a.b","name":"A","version":"1.0.0","runtime":"native","entry":""})",
     "plugin manifest validation failed: entry must not be empty"},
    {"ApiVersion1", manifest(R"(,"apiVersion":1)"), ""},
    {"ApiVersion0", manifest(R"(,"apiVersion":0)"),
     "plugin requires Host API v0, host provides v2"},
    {"ApiVersion3", manifest(R"(,"apiVersion":3)"),
     "plugin requires Host API v3, host provides v2"},
    {"FieldWithoutTypeIsString",
     manifest(R"(,"configSchema":{"fields":[{"key":"k"},{"key":"k"}]})"), ""},
    {"FieldKeyEmpty", manifest(R"(,"configSchema":{"fields":[{"key":""}]})"),
     "plugin manifest validation failed: configSchema field key must not be empty"},
    {"FieldTypeCapital",
     manifest(R"(,"configSchema":{"fields":[{"key":"k","fieldType":"Number"}]})"),
     "plugin manifest validation failed: configSchema field k has unknown type Number"},
    {"SelectWithoutOptions",
     manifest(R"(,"configSchema":{"fields":[{"key":"k","fieldType":"select","options":[]}]})"),
     "plugin manifest validation failed: configSchema select field k needs options"},
    {"MinEqualsMax", manifest(R"(,"configSchema":{"fields":[{"key":"k","min":5,"max":5}]})"), ""},
    {"MinAboveMax", manifest(R"(,"configSchema":{"fields":[{"key":"k","min":6,"max":5}]})"),
     "plugin manifest validation failed: configSchema field k min > max"},
    {"DependencyBadId", manifest(R"(,"dependencies":[{"id":"x"}])"),
     "plugin manifest validation failed: invalid dependency plugin id x"},
    {"DependencyEmptyVersion", manifest(R"(,"dependencies":[{"id":"c.d","version":""}])"), ""},
    {"DependencyBadRequirement", manifest(R"(,"dependencies":[{"id":"c.d","version":">=a"}])"),
     "plugin manifest validation failed: invalid dependency version requirement >=a: unexpected "
     "character 'a' while parsing major version number"},
    {"HostVersionEqual", manifest(R"(,"minHostVersion":"2.2.3")"), ""},
    {"HostVersionPreRelease", manifest(R"(,"minHostVersion":"2.2.3-rc.1")"), ""},
    {"HostVersionNewer", manifest(R"(,"minHostVersion":"2.2.4")"),
     "plugin requires Sonvex >= 2.2.4, host is 2.2.3"},
    {"HostVersionWithBuild", manifest(R"(,"minHostVersion":"2.2.3+b1")"),
     "plugin requires Sonvex >= 2.2.3+b1, host is 2.2.3"},
    {"HostVersionLeadingV", manifest(R"(,"minHostVersion":"v2.2.3")"),
     "plugin manifest validation failed: invalid min_host_version v2.2.3: unexpected character "
     "'v' while parsing major version number"},
    {"CapabilityTwice", manifest(R"(,"capabilities":["dsp.node","dsp.node"])"), ""},
    {"CapabilityCapitals", manifest(R"(,"capabilities":["DSP.NODE"])"),
     "plugin manifest validation failed: unknown capability DSP.NODE"},
    {"WasmDspRealtime",
     R"({"id":"a.b","name":"A","version":"1.0.0","runtime":"wasm","entry":"m","kind":"dsp","dsp":{"realtimeSafe":true}})",
     "plugin manifest validation failed: wasm dsp plugin must not claim realtime_safe; "
     "interpreter execution cannot guarantee real-time safety"},
    {"NativeDspRealtime", manifest(R"(,"kind":"dsp","dsp":{"realtimeSafe":true})"), ""},
    {"WasmUtilityRealtime",
     R"({"id":"a.b","name":"A","version":"1.0.0","runtime":"wasm","entry":"m","dsp":{"realtimeSafe":true}})",
     ""},
    {"UiWithoutSection", manifest(R"(,"kind":"ui")"),
     "plugin manifest validation failed: ui plugin must declare a ui descriptor"},
    {"DspWithoutSection", manifest(R"(,"kind":"dsp")"), ""},
    {"ReaderFailure", manifest(","), "invalid plugin manifest: trailing comma at line 1 column 73"},
};

class ManifestRules : public ::testing::TestWithParam<Rule> {};

// An empty display means the manifest must be accepted. The error is streamed only when that
// expectation fails, so error() is not called on a good result.
TEST_P(ManifestRules, GiveTheFirstFailingRulesDisplay) {
  auto m = parse_and_validate(GetParam().text);
  if (GetParam().display.empty()) {
    EXPECT_TRUE(m) << m.error().display();
  } else {
    // Has to be an ASSERT, since reading the error of a successful result on the next line would
    // be undefined.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), GetParam().display);
  }
}

// The generator replaces the default numeric suffixes, so a failing case can be picked out by its
// name, as in All/ManifestRules.GiveTheFirstFailingRulesDisplay/EmptyName.
INSTANTIATE_TEST_SUITE_P(All, ManifestRules, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares whole error objects rather than text, so the required and host versions are checked as
// values, along with their order: the required one comes first. As a plain TEST it runs in the
// suite ManifestRules, apart from the parameterized All/ManifestRules.
TEST(ManifestRules, VersionMismatchesCarryTheirValues) {
  auto api = parse_and_validate(manifest(R"(,"apiVersion":3)"));
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), PluginError::api_version_mismatch(3, 2));
  auto host = parse_and_validate(manifest(R"(,"minHostVersion":"2.2.4")"));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), PluginError::host_version_mismatch("2.2.4", "2.2.3"));
  EXPECT_EQ(host.error().result_code(), 7u);
}

// Gives each test its own new folder, so tests running at the same time do not see each other's
// plugin.json.
class LoadFromDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/sonvex-manifest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on file before
  // load_from_dir opens it. Opening it also truncates, so each call replaces the previous
  // manifest.
  void write(const std::string& text) { std::ofstream(dir_ / "plugin.json") << text; }
  std::filesystem::path dir_;
};

TEST_F(LoadFromDir, ReadsTheFolderOrNamesThePath) {
  // The folder exists but is still empty, so this covers a missing file, with the system's message
  // after the path. It must come before the first write().
  auto missing = load_from_dir(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid plugin manifest: " + (dir_ / "plugin.json").string() +
                ": No such file or directory");

  write(manifest());
  auto ok = load_from_dir(dir_);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->id, "a.b");

  // The reported position is that of the closing brace, alone on the third line. The expected text
  // has no path, since parsing errors are passed on without one.
  write("{\n\"id\": \"a.b\",\n}");
  auto trailing = load_from_dir(dir_);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().display(),
            "invalid plugin manifest: trailing comma at line 3 column 1");

  // The byte 0xff cannot start a UTF-8 sequence, so valid_utf8 turns the text away before the
  // parser sees it.
  write("{\"id\":\"\xff\"}");
  auto binary = load_from_dir(dir_);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind, PluginErrorKind::InvalidManifest);
}

TEST(EntryArtifact, GetsThePlatformSuffixOnlyWithoutAnExtension) {
  // A parsed manifest serves as the base, and its entry is then overwritten directly. That works
  // because entry_artifact_name neither validates the manifest nor looks at the disk; the folder
  // below need not exist.
  auto m = parse_and_validate(manifest());
  ASSERT_TRUE(m);
  const std::filesystem::path dir = "/plugins/a.b";
  // The less obvious rows: "x." counts as having an extension, though an empty one, "plugin.dll"
  // keeps its foreign suffix, and a dot in a folder name is ignored.
  const std::pair<const char*, const char*> native[] = {{"plugin", "plugin.so"},
                                                        {"bin/plugin", "bin/plugin.so"},
                                                        {"plugin.so", "plugin.so"},
                                                        {"plugin.dll", "plugin.dll"},
                                                        {"x.", "x."},
                                                        {".hidden", ".hidden.so"},
                                                        {"bin.d/plugin", "bin.d/plugin.so"}};
  for (auto [entry, want] : native) {
    m->entry = entry;
    EXPECT_EQ(entry_artifact_name(*m, dir), dir / want) << entry;
  }
  // The same kind of bare name that gained ".so" above must stay unchanged once the runtime is
  // wasm.
  m->runtime = PluginRuntime::Wasm;
  m->entry = "main";
  EXPECT_EQ(entry_artifact_name(*m, dir), dir / "main");
}

}  // namespace
}  // namespace sonvex_plugin::manifest
