/*
 * Runs host imports from inside small WebAssembly modules assembled as text, then checks what the
 * guest got back, what the host was asked to do and which trap text ended the call. Init stores an
 * import's result in guest memory from address 16 up, where the test reads it once init has
 * returned. Below that the shared allocator keeps its own record: the latest size asked for at 0,
 * the number of allocs at 4, and the address and size of the block handed back at 8 and 12. Each
 * test keeps its own pointer to the recording host, so it can set answers and failures before init
 * and compare the calls afterwards.
 */
#include "sonvex-plugin/wasm/host_imports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonvex-plugin/wasm/wasm_testing.hpp"

namespace sonvex_plugin::wasm {
namespace {

using sonvex_plugin::testing::RecordingHostApi;
using testing::u32_at;

// Texts the cases pass by address.
constexpr std::string_view kData = R"(
  (data (i32.const 100) "key\00")
  (data (i32.const 110) "{\"a\":1}\00")
  (data (i32.const 130) "not json\00")
  (data (i32.const 150) "\ff\41\00")
  (data (i32.const 160) "{\"type\":\"broadcast\"}\00")
  (data (i32.const 200) "ctrl+k\00"))";

// Hands out a block that ends past the memory.
constexpr std::string_view kAllocNearTheEnd = R"(
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 65530))
  (func (export "dealloc") (param i32 i32)))";

// One row of the table. The fields are filled by position, so a row may stop early and take the
// defaults, but one that sets a late flag has to spell out those before it, as in `0, false, true`
// for host_fails.
struct ImportCase {
  const char* name;
  // Spliced in right after the word sonvex, so it starts with the quoted function name and goes on
  // with the function's type.
  std::string import;  // the function's import type, named $f
  std::string body;    // instructions of init; results go to 16
  std::vector<std::string> capabilities = {};
  // A trailing '*' makes this a prefix, for errors that end in the JSON parser's own words.
  std::string error = {};               // init's display; empty: success
  // Left empty, this demands that the host was not called at all, which is how the capability and
  // JSON refusals show that they stop before the host.
  std::vector<std::string> calls = {};  // the host calls, in order
  std::int64_t result = 0;              // the value stored at 16
  // Its block starts at 65530 in a 65536-byte memory, so only 6 bytes fit, NUL included, and a
  // longer text traps while being written.
  bool alloc_near_the_end = false;      // the other allocator
  bool host_fails = false;              // every host operation fails
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImportCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class Imports : public ::testing::TestWithParam<ImportCase> {};

// Builds a fresh host and module for each row, so nothing carries over from one case to the next.
TEST_P(Imports, BehaveAsDocumented) {
  const auto& c = GetParam();
  auto host = std::make_shared<RecordingHostApi>();
  host->config["key"] = "abc";
  if (c.host_fails) host->fail_with = runtime_error("refused");
  // The import has to come first, because the text format allows no import after a function or
  // memory definition. Init ends with the constant 0, so an empty body still makes a valid
  // function.
  const std::string text =
      "(module (import \"sonvex\" " + c.import + ")" +
      std::string(c.alloc_near_the_end ? kAllocNearTheEnd : testing::kAllocator) +
      std::string(kData) + "(func (export \"init\") (result i32) " + c.body + " (i32.const 0)))";
  // Loading does not check capabilities against imports: a row that lacks one gets past this point
  // and fails only when $f is called.
  auto plugin = testing::load_text(text, host, c.capabilities);
  ASSERT_TRUE(plugin) << plugin.error().display();
  auto init = (*plugin)->init(*host);
  if (c.error.empty()) {
    EXPECT_TRUE(init) << init.error().display();
  } else if (c.error.ends_with('*')) {
    // Fatal, because the next line reads error(), which must not be touched when init succeeded.
    ASSERT_FALSE(init);
    // Drops the '*' before comparing: "invalid target: *" accepts whatever text follows "invalid
    // target: ".
    EXPECT_TRUE(init.error().display().starts_with(c.error.substr(0, c.error.size() - 1)))
        << init.error().display();
  } else {
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().display(), c.error);
  }
  // Compared for failed calls too, and in order: a refused hotkey must show the attempt first and
  // the log line second.
  EXPECT_EQ(host->calls(), c.calls);
  if (!c.alloc_near_the_end) {
    // Reads eight bytes for either width. An i32 result fills only the low four, and the rest stay
    // zero as nothing writes them. After a trap the store never ran, so the expected value is 0
    // there as well.
    std::int64_t stored = 0;
    std::memcpy(&stored, (*plugin)->guest_memory().data() + 16, sizeof stored);
    EXPECT_EQ(stored, c.result);
  }
}

// Leaves two parentheses open, the store's and the call's. Each row appends its arguments and
// closes both: `))` with no arguments, or ` (i32.const 100)))` with one.
const std::string kI32Result = "(i32.store (i32.const 16) (call $f";
const std::string kI64Result = "(i64.store (i32.const 16) (call $f";
// These strings are built at run time, in order of definition within the file, so they must stay
// above the table that copies them.
const std::string kGetConfig = R"("get_config" (func $f (param i32) (result i32)))";

// Addresses refer to kData or to the edges of the single 65536-byte page. 0x80000000 is negative
// as an i32 and reads as empty text; 65536 is accepted as a start but has no byte left for a NUL;
// 65537 is already outside. Log level -1 counts as above four, so it becomes 4 just as 7 does. A
// message of zero bytes is never read, so its address 70000 does no harm. The expected U+FFFD
// bytes are split from "A" because a hex escape would swallow the letter as another digit.
const ImportCase kImportCases[] = {
    {"CapabilityMissing",
     R"("audio_state" (func $f (result i32)))",
     kI32Result + "))",
     {},
     "plugin runtime error: init: capability not granted: plugin lacks capability audio.state"},
    {"CapabilityIsCaseSensitive",
     R"("audio_state" (func $f (result i32)))",
     kI32Result + "))",
     {"Audio.State"},
     "plugin runtime error: init: capability not granted: plugin lacks capability audio.state"},
    {"LogLevelAboveFourIsTrace",
     R"("log" (func $f (param i32 i32)))",
     "(call $f (i32.const 7) (i32.const 100)) (call $f (i32.const -1) (i32.const 100)) "
     "(call $f (i32.const 2) (i32.const 100))",
     {},
     "",
     {"log 4 key", "log 4 key", "log 2 key"}},
    {"HighAddressReadsEmpty",
     kGetConfig,
     kI32Result + " (i32.const 0x80000000)))",
     {"config.read"},
     "",
     {"get_config "}},
    {"AddressAtTheEndOfMemory",
     kGetConfig,
     kI32Result + " (i32.const 65536)))",
     {"config.read"},
     "plugin runtime error: init: read string: missing NUL terminator"},
    {"AddressPastMemory",
     kGetConfig,
     kI32Result + " (i32.const 65537)))",
     {"config.read"},
     "plugin runtime error: init: read string: pointer 65537 outside memory"},
    {"InvalidUtf8IsReplaced",
     kGetConfig,
     kI32Result + " (i32.const 150)))",
     {"config.read"},
     "",
     {"get_config \xEF\xBF\xBD"
      "A"}},
    {"SetConfigRefusesWhatIsNotJson",
     R"("set_config" (func $f (param i32 i32) (result i32)))",
     kI32Result + " (i32.const 100) (i32.const 130)))",
     {"config.write"},
     "plugin runtime error: init: invalid json config: *"},
    {"SetConfigStoresParsedJson",
     R"("set_config" (func $f (param i32 i32) (result i32)))",
     kI32Result + " (i32.const 100) (i32.const 110)))",
     {"config.write"},
     "",
     {R"(set_config key {"a":1})"}},
    {"EmitEventRefusesWhatIsNotJson",
     R"("emit_event" (func $f (param i32 i32) (result i32)))",
     kI32Result + " (i32.const 100) (i32.const 130)))",
     {"event.emit"},
     "plugin runtime error: init: invalid json payload: *"},
    {"SendMessageOfNoBytesReadsNothing",
     R"("send_message" (func $f (param i32 i32 i32) (result i32)))",
     kI32Result + " (i32.const 160) (i32.const 70000) (i32.const 0)))",
     {"message.send"},
     "",
     {"send_message 2  0"}},
    {"SendMessagePastTheEnd",
     R"("send_message" (func $f (param i32 i32 i32) (result i32)))",
     kI32Result + " (i32.const 160) (i32.const 65530) (i32.const 100)))",
     {"message.send"},
     "plugin runtime error: init: read bytes: out of bounds memory access"},
    {"SendMessageBadTarget",
     R"("send_message" (func $f (param i32 i32 i32) (result i32)))",
     kI32Result + " (i32.const 130) (i32.const 0) (i32.const 0)))",
     {"message.send"},
     "plugin runtime error: init: invalid target: *"},
    {"HostErrorsTrapWithTheirDisplay",
     R"("open_window" (func $f (param i32) (result i32)))",
     kI32Result + " (i32.const 100)))",
     {},
     "plugin runtime error: init: plugin runtime error: refused",
     {"open_window key"},
     0,
     false,
     true},
    {"RefusedHotkeyLogsAndAnswersZero",
     R"("register_hotkey" (func $f (param i32) (result i64)))",
     kI64Result + " (i32.const 200)))",
     {},
     "",
     {"register_hotkey ctrl+k",
      "log 1 register_hotkey failed (ctrl+k): plugin runtime error: refused"},
     0,
     false,
     true},
    {"NegativeDelayIsZero",
     R"("set_timeout" (func $f (param i64 i32) (result i64)))",
     kI64Result + " (i64.const -5) (i32.const 100)))",
     {},
     "",
     {"set_timeout 0 key"},
     1},
    {"NegativeTimerIdIsZero",
     R"("clear_timeout" (func $f (param i64)))",
     "(call $f (i64.const -1))",
     {},
     "",
     {"clear_timeout 0"}},
    {"MutedFlagIsAnyNonzero",
     R"("set_muted" (func $f (param i32) (result i32)))",
     kI32Result + " (i32.const 2)))",
     {"control.intercept"},
     "",
     {"set_muted true"}},
    {"TextResultPastTheEnd",
     R"("plugin_dir" (func $f (result i32)))",
     kI32Result + "))",
     {},
     "plugin runtime error: init: write string: out of bounds memory access",
     {"plugin_dir"},
     0,
     true},
    {"ImportingWithoutTheCapabilityLoads",
     R"("clipboard_read" (func $f (result i32)))",
     "",
     {},
     "",
     {}},
};

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, Imports, ::testing::ValuesIn(kImportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A module whose init calls $f and stores the i32 result at 16; `run` calls it.
WasmResult with_init(const std::string& import, const std::string& body,
                     std::shared_ptr<RecordingHostApi> host, std::vector<std::string> caps) {
  // Adds no data segments, unlike the table's modules, so a text address passed in `body` finds
  // only what the allocator's memory holds.
  return testing::load_text("(module (import \"sonvex\" " + import + ")" +
                                std::string(testing::kAllocator) +
                                "(func (export \"init\") (result i32) " + body + " (i32.const 0)))",
                            std::move(host), std::move(caps));
}

TEST(HostImports, GetConfigAnswersQuotedJsonOrZeroWithoutAlloc) {
  auto host = std::make_shared<RecordingHostApi>();
  host->config["key"] = "abc";
  // The second key, at 300, is absent from the host's config. It is looked up last, so an alloc
  // made for it would show in the counters checked below.
  auto plugin = testing::load_text("(module (import \"sonvex\" " + kGetConfig + ")" +
                                       std::string(testing::kAllocator) + std::string(kData) +
                                       R"((data (i32.const 300) "nokey\00")
          (func (export "init") (result i32)
            (i32.store (i32.const 16) (call $f (i32.const 100)))
            (i32.store (i32.const 20) (call $f (i32.const 300)))
            (i32.const 0))))",
                                   host, {"config.read"});
  ASSERT_TRUE(plugin) << plugin.error().display();
  ASSERT_TRUE((*plugin)->init(*host));
  // The value comes back as JSON, hence the quotes: five characters, and 6 bytes with the NUL.
  EXPECT_EQ(testing::text_at(**plugin, u32_at(**plugin, 16)), "\"abc\"");
  EXPECT_EQ(u32_at(**plugin, 20), 0u);
  EXPECT_EQ(u32_at(**plugin, 4), 1u);  // one alloc, for the value
  EXPECT_EQ(u32_at(**plugin, 0), 6u);  // of its length plus the NUL
}

// Three calls, two allocs: the first audio_state takes the 4096-byte minimum, the second fits in
// the same block, and the device list needs 5001 bytes and forces a new one.
TEST(HostImports, ResultBlockIsReusedAndReplacedWhenOutgrown) {
  auto host = std::make_shared<RecordingHostApi>();
  auto plugin = testing::load_text(
      "(module (import \"sonvex\" \"audio_state\" (func $a (result i32)))"
      "(import \"sonvex\" \"connected_devices\" (func $d (result i32)))" +
          std::string(testing::kAllocator) + R"(
          (func (export "init") (result i32)
            (i32.store (i32.const 16) (call $a))
            (i32.store (i32.const 20) (call $a))
            (i32.store (i32.const 24) (call $d))
            (i32.const 0))))",
      host, {"audio.state", "device.list"});
  ASSERT_TRUE(plugin) << plugin.error().display();
  // One device whose JSON array is exactly 5000 bytes.
  ConnectedDevice device{"wifi", "", true};
  // Measures the JSON with an empty label, then pads the label by the difference. An 'x' needs no
  // escaping, so each one adds exactly one byte.
  std::string json;
  serialize(std::span<const ConnectedDevice>(&device, 1), json);
  device.label.assign(5000 - json.size(), 'x');
  // Set after loading but before init, which is early enough because the list is fetched when the
  // import is called.
  host->devices = {device};

  ASSERT_TRUE((*plugin)->init(*host));
  auto& p = **plugin;
  EXPECT_EQ(u32_at(p, 16), u32_at(p, 20));  // the same block twice
  // Address 8 holds the block given to dealloc, which must be the one both audio_state calls
  // returned.
  EXPECT_EQ(u32_at(p, 8), u32_at(p, 16));   // then handed back
  EXPECT_EQ(u32_at(p, 12), 4096u);          // with the 4096 the first alloc took
  EXPECT_EQ(u32_at(p, 4), 2u);
  // The latest request is the text's 5000 bytes plus the NUL: above the minimum, the block is
  // sized to the text.
  EXPECT_EQ(u32_at(p, 0), 5001u);
  EXPECT_EQ(testing::text_at(p, u32_at(p, 24)).size(), 5000u);
}

TEST(HostImports, GetMutedAnswersExactlyOne) {
  auto host = std::make_shared<RecordingHostApi>();
  host->flag = true;
  auto plugin = with_init(R"("get_muted" (func $f (result i32)))",
                          "(i32.store (i32.const 16) (call $f))", host, {"control.observe"});
  ASSERT_TRUE(plugin) << plugin.error().display();
  ASSERT_TRUE((*plugin)->init(*host));
  EXPECT_EQ(u32_at(**plugin, 16), 1u);
}

// The guest's alloc runs nested in init's call and is bound by fuel too, so a loop there cannot
// hang the host. The trap passes through the import and surfaces as init's own error.
TEST(HostImports, ANestedAllocThatRunsOutOfFuelEndsTheCall) {
  auto host = std::make_shared<RecordingHostApi>();
  auto plugin = testing::load_text(R"((module
      (import "sonvex" "locale" (func $f (result i32)))
      (memory (export "memory") 1)
      (func (export "alloc") (param i32) (result i32) (loop $spin (br $spin)) (i32.const 0))
      (func (export "dealloc") (param i32 i32))
      (func (export "init") (result i32) (drop (call $f)) (i32.const 0))))",
                                   host);
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)->init(*host).error().display(), "plugin runtime error: init: out of fuel");
}

TEST(HostImports, AnAllocThatCallsBackIntoTheHostEndsWithoutHarm) {
  auto host = std::make_shared<RecordingHostApi>();
  auto plugin = testing::load_text(R"((module
      (import "sonvex" "locale" (func $f (result i32)))
      (memory (export "memory") 1)
      (func (export "alloc") (param i32) (result i32) (call $f))
      (func (export "dealloc") (param i32 i32))
      (func (export "init") (result i32) (drop (call $f)) (i32.const 0))))",
                                   host);
  ASSERT_TRUE(plugin);
  auto init = (*plugin)->init(*host);
  ASSERT_FALSE(init);
  // Alloc and the import call each other without end. Each round uses both fuel and stack, and
  // either limit may be reached first, so both endings are accepted.
  EXPECT_TRUE(init.error().display().ends_with("out of fuel") ||
              init.error().display().ends_with("call stack exhausted"))
      << init.error().display();
  host->config["k"] = 1;
  EXPECT_FALSE((*plugin)->init(*host));  // still answers
}

// An exception thrown by the host must not escape through the interpreter; it has to end the
// guest's call as an ordinary error. The capability is granted so that the call gets as far as the
// host.
TEST(HostImports, HostExceptionsBecomeTraps) {
  auto host = std::make_shared<RecordingHostApi>();
  host->throws = true;
  auto plugin = with_init(R"("open_url" (func $f (param i32)))", "(call $f (i32.const 0))", host,
                          {"open.url"});
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)->init(*host).error().display(), "plugin runtime error: init: host failure");
  host->throws = false;
  EXPECT_TRUE((*plugin)->init(*host));  // and the instance goes on
}

// Without the module's alloc the plugin does not load, so this runs the imports
// on the interpreter directly.
TEST(HostImports, CapabilityWinsOverAMissingAllocExport) {
  // The capabilities stay empty, so audio_state is refused, while locale needs none and gets as
  // far as looking for alloc.
  auto ctx = std::make_shared<WasmHostCtx>();
  ctx->host = std::make_shared<RecordingHostApi>();
  const std::string text = R"((module
      (import "sonvex" "audio_state" (func $f (result i32)))
      (import "sonvex" "locale" (func $l (result i32)))
      (memory (export "memory") 1)
      (func (export "state") (result i32) (call $f))
      (func (export "locale") (result i32) (call $l))))";
  engine::LoadFailure failure;
  auto instance = engine::Instance::load(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size(), host_functions(ctx), {}, &failure);
  ASSERT_TRUE(instance) << failure.text;
  std::vector<engine::Value> results;
  std::string error;
  // Fuel is set before each call, so the second does not depend on what the first left over.
  instance->set_fuel(kFuelPerCall);
  auto state = instance->find_func("state", {{}, {engine::ValueType::I32}}, nullptr);
  ASSERT_TRUE(state);
  EXPECT_FALSE(instance->call(*state, {}, results, &error));
  // No "plugin runtime error: init:" prefix here, since the engine is called without the plugin
  // layer that adds it.
  EXPECT_EQ(error, "capability not granted: plugin lacks capability audio.state");
  auto locale = instance->find_func("locale", {{}, {engine::ValueType::I32}}, nullptr);
  ASSERT_TRUE(locale);
  instance->set_fuel(kFuelPerCall);
  EXPECT_FALSE(instance->call(*locale, {}, results, &error));
  EXPECT_EQ(error, "alloc export missing");
}

// The context has no host: making the list only binds the context, and nothing is called. The
// first and last names pin the ends of the fixed order.
TEST(HostImports, AllThirtyOneAreOffered) {
  const auto functions = host_functions(std::make_shared<WasmHostCtx>());
  ASSERT_EQ(functions.size(), 31u);
  EXPECT_EQ(functions.front().name, "log");
  EXPECT_EQ(functions.back().name, "set_dsp_settings");
}

}  // namespace
}  // namespace sonvex_plugin::wasm
