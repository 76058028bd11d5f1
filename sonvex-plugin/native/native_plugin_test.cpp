/*
 * Loads real shared libraries built from test plugins and checks how the native runtime opens
 * them, calls them and lets them go. Evidence comes by two paths: a library appends its lifecycle
 * lines to a file named by an environment variable, and it logs through the host table into a
 * recording host. The trace shows which library code ran even when the load was refused, while the
 * log shows what reached the plugin's handlers. A separate question to the dynamic loader tells
 * whether the library is still mapped.
 */
#include "sonvex-plugin/native/native_plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/native/native_testing.hpp"

namespace sonvex_plugin::native {
namespace {

using testing::is_loaded;
using testing::LifecycleTrace;
using testing::plugin_folder;
using testing::test_manifest;
using Trace = std::vector<std::string>;

class NativePluginTest : public ::testing::Test {
 protected:
  std::unique_ptr<NativePlugin> load(const std::string& variant,
                                     PluginManifest manifest = test_manifest()) {
    // The error is read only when the expectation fails, because gtest evaluates the streamed text
    // just in that case. A failure here does not stop the test, so the caller gets a null pointer
    // and has to assert on it before use.
    auto plugin = load_plugin(std::move(manifest), plugin_folder(variant), host_);
    EXPECT_TRUE(plugin) << variant << ": " << plugin.error().display();
    return plugin ? std::move(*plugin) : nullptr;
  }
  // What the plugin said through the table's log slot.
  [[nodiscard]] std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& call : host_->calls()) {
      // The prefix is six characters long, so "log 2 init" yields "init". The 2 is the level that
      // the test plugin's say function passes; other recorded host calls are skipped.
      if (call.starts_with("log 2 ")) out.push_back(call.substr(6));
    }
    return out;
  }

  // Built before the test body runs, so the environment variable is set by the time a library is
  // loaded and its info export called. A test that makes its own LifecycleTrace redirects the
  // variable, and that object's destructor unsets it.
  LifecycleTrace trace_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // One recorder serves the whole test, so said() gathers the lines of successive plugins in call
  // order.
  std::shared_ptr<sonvex_plugin::testing::RecordingHostApi> host_ =
      std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
};

TEST_F(NativePluginTest, RefusalsNameTheirCauseAndLeaveNothingLoaded) {
  struct Case {
    const char* variant;
    PluginManifest manifest;
    std::string display;  // a prefix when `prefix`
    Trace trace;          // what of the library ran
    bool prefix = false;
  };
  auto api3 = test_manifest();
  api3.api_version = 3;
  const std::string missing = (plugin_folder("basic") / "absent.so").string();
  // A failed init is still followed by deinit, so a library that returned an error can clean up
  // before it is unloaded.
  const Trace initialised = {"info", "init", "deinit"};
  // The trace column shows how far loading got. An empty one means that the manifest or the path
  // was refused before library code ran; "info" alone means that the library was opened but
  // refused before its init.
  const Case cases[] = {
      {"abi2",
       test_manifest(),
       "plugin load failed: ABI version mismatch: plugin 2, host 1",
       {"info"}},
      {"api3", test_manifest(), "plugin requires Host API v3, host provides v2", {"info"}},
      {"other_id",
       test_manifest(),
       "plugin manifest validation failed: native id other.id does not match manifest id "
       "dev.test.native",
       {"info"}},
      {"no_deinit",
       test_manifest(),
       "plugin load failed: missing sonvex_plugin_deinit: " +
           (plugin_folder("no_deinit") / "plugin.so").string() +
           ": undefined symbol: sonvex_plugin_deinit",
       {"info"}},
      {"init1", test_manifest(), "plugin runtime error: sonvex_plugin_init: not implemented",
       initialised},
      {"init3", test_manifest(), "plugin runtime error: sonvex_plugin_init: plugin runtime error",
       initialised},
      {"init5", test_manifest(), "capability not granted: sonvex_plugin_init", initialised},
      {"basic", api3, "plugin requires Host API v3, host provides v2", {}},
      {"basic",
       test_manifest("absent"),
       "plugin artifact not found: Entry artifact not found: " + missing +
           ". For cross-platform native plugins, ensure the base name matches 'absent' and the "
           "file has the correct platform suffix (.so/.dylib/.dll) without 'lib' prefix.",
       {}},
      {"basic",
       test_manifest("../x/plugin.so"),
       "plugin manifest validation failed: path traversal not allowed: ../x/plugin.so",
       {}},
      {"basic",
       test_manifest("/lib/plugin.so"),
       "plugin manifest validation failed: absolute path not allowed: /lib/plugin.so",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // Needed anew in each round: the previous object's destructor removed the file and unset the
    // variable, so without this the library would write no trace.
    LifecycleTrace trace(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The variant's own plugin.so is checked even where the manifest's entry names something else,
    // as with "absent" or "../x/plugin.so".
    const auto path = plugin_folder(c.variant) / "plugin.so";
    auto plugin = load_plugin(c.manifest, plugin_folder(c.variant), host_);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().display(), c.display);
    EXPECT_EQ(trace.lines(), c.trace);
    EXPECT_FALSE(is_loaded(path));
  }
}

TEST(DynamicLibrary, RefusesANulInThePathBeforeOpening) {
  // The explicit length of 11 keeps the zero byte: six characters of "/tmp/a", the NUL and four of
  // "b.so". Without it the string would end at "/tmp/a" and hold nothing to refuse.
  auto opened = DynamicLibrary::open(std::string("/tmp/a\0b.so", 11));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "interior zero element in parameter");
}

TEST_F(NativePluginTest, LoadsInitialisesAndReleasesOnce) {
  // A NULL id loads whatever the manifest's id; an entry without extension gets ".so".
  for (const auto& [variant, entry] :
       {std::pair{"null_id", "plugin.so"}, std::pair{"basic", "plugin"}}) {
    LifecycleTrace trace(variant);
    const auto path = plugin_folder(variant) / "plugin.so";
    auto manifest = test_manifest(entry);
    // Going through std::string compares characters, where two plain const char* would compare
    // addresses.
    manifest.id = variant == std::string("null_id") ? "any.other" : manifest.id;
    auto plugin = load(variant, manifest);
    ASSERT_TRUE(plugin);
    // The manifest keeps the entry as given: "plugin" stays "plugin" although plugin.so was
    // opened.
    EXPECT_EQ(plugin->manifest().entry, entry);
    EXPECT_TRUE(is_loaded(path));
    EXPECT_EQ(trace.lines(), (Trace{"info", "init"}));
    plugin->release();
    // This second release, and the destructor's at the reset below, find the plugin already
    // released, so deinit stays a single line in the trace.
    plugin->release();
    EXPECT_EQ(trace.lines(), (Trace{"info", "init", "deinit"}));
    EXPECT_FALSE(is_loaded(path));
    plugin.reset();
    EXPECT_EQ(trace.lines(), (Trace{"info", "init", "deinit"}));
  }
  // The plugin could still log from its deinit.
  EXPECT_EQ(said(), (std::vector<std::string>{"init", "deinit", "init", "deinit"}));
}

TEST_F(NativePluginTest, BoxesAsANativeInstance) {
  auto loaded = NativePlugin::load(test_manifest(), plugin_folder("basic"), host_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->runtime, PluginRuntime::Native);
  EXPECT_TRUE(loaded->instance->init(*host_));
  // Destroying through the base pointer has to reach NativePlugin's destructor, which releases the
  // library; otherwise it would stay mapped.
  loaded->instance.reset();
  EXPECT_FALSE(is_loaded(plugin_folder("basic") / "plugin.so"));
}

TEST_F(NativePluginTest, ProcessPicksTheExportAndReadsTheBypassFlag) {
  struct Case {
    const char* variant;
    std::optional<std::uint32_t> node;
    float first;
    std::vector<float> after;  // the first two samples
    std::string outcome;       // "processed", "bypass" or the error's display
  };
  // The expected samples tell which export ran. Doubling turns 1 into 2, while the node export
  // adds the index, so node 3 turns 1 into 4. With node 4 "basic" gives 2 and not 5, as it has no
  // node export. Blocks that are bypassed or fail come back unchanged.
  const Case cases[] = {
      {"basic", std::nullopt, 1.0f, {2.0f, 2.0f}, "processed"},
      {"basic", 4, 1.0f, {2.0f, 2.0f}, "processed"},  // called without the index
      {"basic", std::nullopt, -1.0f, {-1.0f, 1.0f}, "bypass"},
      {"basic",
       std::nullopt,
       99.0f,
       {99.0f, 1.0f},
       "plugin runtime error: sonvex_plugin_process: plugin returned 99"},
      {"node_only", std::nullopt, 1.0f, {1.0f, 1.0f}, "bypass"},  // not called
      {"node_only", 3, 1.0f, {4.0f, 4.0f}, "processed"},
      {"process4", std::nullopt, 1.0f, {2.0f, 2.0f}, "processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.variant << " first " << c.first);
    auto plugin = load(c.variant);
    ASSERT_TRUE(plugin);
    std::vector<float> samples(960, 1.0f);
    // The test plugin picks its behaviour from the first sample; the second stays 1 and shows
    // whether the rest of the block was processed.
    samples[0] = c.first;
    ProcessFrame frame{c.node, samples, 2, 12.5, 48000};
    auto result = plugin->process(frame);
    // A successful result holds the bypass flag, so true reads as "bypass" and false as
    // "processed".
    EXPECT_EQ(result ? (*result ? "bypass" : "processed") : result.error().display(), c.outcome);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 2), c.after);
  }
}

TEST_F(NativePluginTest, EventsAndMessagesReachTheHandlers) {
  auto plugin = load("basic");
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->handle_event(events::MuteChanged{true}));
  const std::string payload = "hi";
  EXPECT_TRUE(plugin->handle_message(
      "host", "a.b", std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), 2)));
  // The explicit length 5 keeps the NUL at index 3 inside the view. A C string would end there, so
  // the call fails before the handler is reached, and the log below has no line for it.
  auto refused = plugin->handle_message("host", std::string_view("abc\0d", 5), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "plugin runtime error: nul byte found in provided data at position: 3");
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "init", R"(event mute_changed {"type":"mute_changed","muted":true})",
                        "message host a.b hi"}));
}

TEST_F(NativePluginTest, WithoutHandlersEventsAndMessagesSucceedUnseen) {
  auto plugin = load("node_only");
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->handle_event(events::MuteChanged{true}));
  // A topic with a NUL fails for "basic", but here there is no handler to pass it to, so it is
  // never refused.
  EXPECT_TRUE(plugin->handle_message("host", std::string_view("a\0b", 3), {}));
  EXPECT_EQ(said(), (std::vector<std::string>{"init"}));
}

TEST_F(NativePluginTest, APluginOfTheShorterTableWorksUnchanged) {
  // This variant copies the host table only up to set_muted. The log slot lies within that part,
  // so its init, event and deinit lines still arrive.
  auto plugin = load("table26");
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->handle_event(events::DeviceDisconnected{}));
  plugin->release();
  EXPECT_EQ(said(),
            (std::vector<std::string>{
                "init", R"(event device_disconnected {"type":"device_disconnected"})", "deinit"}));
}

TEST(CheckResult, NamesTheExport) {
  const std::pair<svp_result_t, const char*> cases[] = {
      {1, "plugin runtime error: x: not implemented"},
      {2, "plugin runtime error: x: invalid argument"},
      {3, "plugin runtime error: x: plugin runtime error"},
      {4, "plugin runtime error: x: buffer too small"},
      {5, "capability not granted: x"},
      {6, "plugin runtime error: x: plugin returned 6"},
  };
  EXPECT_TRUE(check_result(0, "x"));
  for (const auto& [code, display] : cases) {
    auto result = check_result(code, "x");
    ASSERT_FALSE(result) << code;
    EXPECT_EQ(result.error().display(), display);
  }
  // The display is just text, so the kind is checked too: code 5 must be told apart from the
  // Runtime errors by callers that branch on it.
  EXPECT_EQ(check_result(5, "x").error().kind, PluginErrorKind::CapabilityNotGranted);
}

}  // namespace
}  // namespace sonvex_plugin::native

namespace sonvex_plugin::native {
namespace {

// A C++ plugin's exception once left the event and message dispatchers and ended
// the program; now each export that throws simply fails.
TEST(NativePluginThrows, AThrowingExportIsAFailingOne) {
  const char* binary = std::getenv("SONVEX_BINARY_DIR");
  const auto dir = std::filesystem::path(binary != nullptr ? binary : SONVEX_BINARY_DIR) /
                   "hostile-plugins" / "throws";
  auto host = std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
  auto manifest = testing::test_manifest("plugin.so", {"dsp.node"});
  // A library that reports an id loads only under a manifest with the same id, so the default test
  // id is replaced.
  manifest.id = "dev.hostile.throws";
  auto plugin = load_plugin(std::move(manifest), dir, host);
  ASSERT_TRUE(plugin) << plugin.error().display();
  std::vector<float> block(960, 0.5f);
  // One instance takes the three calls in turn, which also shows that a throw in one leaves the
  // plugin callable.
  ProcessFrame frame{std::nullopt, block, 1, 0.0, 48000};
  EXPECT_EQ((*plugin)->process(frame).error().display(),
            "plugin runtime error: sonvex_plugin_process threw: boom in process");
  EXPECT_EQ((*plugin)->handle_event(events::MuteChanged{true}).error().display(),
            "plugin runtime error: sonvex_plugin_handle_event threw: boom in mute_changed");
  const std::uint8_t payload[] = {'x'};
  EXPECT_EQ((*plugin)->handle_message("host", "run", payload).error().display(),
            "plugin runtime error: sonvex_plugin_handle_message threw an exception");
  // The throwing process call left the first sample as it was.
  EXPECT_EQ(block[0], 0.5f);
}

}  // namespace
}  // namespace sonvex_plugin::native
