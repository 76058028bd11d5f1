/*
 * Runs small text modules through loading, processing, events, messages and fuel accounting,
 * against a recording host. Load failures are a table of modules and the messages they must give;
 * the other tests load a module, from memory or from a temporary folder, and drive its operations.
 * Many check the traffic from inside the guest: the allocator in the test modules leaves its notes
 * at fixed addresses, with the last size asked for at 0, the number of allocs at 4, and the
 * address and size last handed back at 8 and 12.
 */
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sonvex-plugin/wasm/assemble_wat.hpp"
#include "sonvex-plugin/wasm/wasm_testing.hpp"

namespace sonvex_plugin::wasm {
namespace {

using testing::kAllocator;
using testing::load_text;
using testing::module_text;
using testing::scaling_process;
using testing::u32_at;

std::shared_ptr<sonvex_plugin::testing::RecordingHostApi> recording_host() {
  return std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
}

// One module that must not load. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct LoadCase {
  const char* name;
  std::string text;
  std::string want;  // the display; a trailing '*' matches any rest
  // Matches the version the host provides, so a case that leaves it alone gets past the version
  // check to the failure it is about.
  std::uint32_t api_version = 2;
};

// GoogleTest finds this by argument-dependent look-up and prints the case's name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// A test suite, not the engine's struct of the same name.
class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

// Hands the text to instantiate as bytes, without a file, and compares the whole displayed error.
// Cases whose message ends in words from the engine or its parser use the '*' and are compared
// only up to it.
TEST_P(LoadFailure, NamesItsCause) {
  const auto& c = GetParam();
  auto manifest = testing::wasm_manifest();
  manifest.api_version = c.api_version;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
  auto plugin = instantiate(std::move(manifest), {bytes, c.text.size()}, recording_host());
  ASSERT_FALSE(plugin);
  const std::string got = plugin.error().display();
  if (c.want.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, c.want);
  }
}

// The two required functions without a memory, for cases that declare their own: one exported
// under another name, one with too many pages. The table below reads this string during static
// initialisation, so it must stay defined above the table.
const std::string kMemAlloc = R"(
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "dealloc") (param i32 i32)))";

// The version case pairs version 3 with bytes that are no module, so its message proves which
// check comes first. The truncated binary gives its length, 9, because its header holds zero bytes
// at which a plain C string would end. The start function runs out of fuel at once, as it runs
// during the load and only the operations grant a budget.
const LoadCase kLoadCases[] = {
    {"ApiVersionBeforeCompiling", "not even a module",
     "plugin requires Host API v3, host provides v2", 3},
    {"NeitherBinaryNorText", "\x01\x02 garbage", "plugin load failed: module parse: *"},
    {"TruncatedBinary", std::string("\0asm\x01\0\0\0\x01", 9),
     "plugin load failed: module parse: *"},
    {"ImportFromAnotherModule", module_text("", R"((import "env" "f" (func)))"),
     "plugin load failed: instantiate: unknown import env.f"},
    {"UnknownSonvexImport", module_text("", R"((import "sonvex" "reboot" (func)))"),
     "plugin load failed: instantiate: unknown import sonvex.reboot"},
    {"MistypedSonvexImport",
     module_text("", R"((import "sonvex" "get_config" (func (param i32 i32) (result i32))))"),
     "plugin load failed: instantiate: *"},
    {"MemoryUnderAnotherName", "(module (memory (export \"mem\") 1)" + kMemAlloc + ")",
     "plugin load failed: module must export linear memory"},
    {"AllocOfAnotherType",
     R"((module (memory (export "memory") 1)
          (func (export "alloc") (param i32) (result i64) (i64.const 0))
          (func (export "dealloc") (param i32 i32))))",
     "plugin load failed: missing alloc export: export `alloc` is (i32) -> i64, the host calls "
     "it as (i32) -> i32"},
    {"NoDealloc",
     R"((module (memory (export "memory") 1)
          (func (export "alloc") (param i32) (result i32) (i32.const 0))))",
     "plugin load failed: missing dealloc export: *"},
    {"StartFunction", module_text("(func $s) (start $s)"),
     "plugin load failed: instantiate: out of fuel"},
    {"CounterGlobalIndex", module_text("(func (global.set 1 (i64.const 5)))"),
     "plugin load failed: module parse: *"},
    // Each optional export of another type is named, with both types.
    {"MistypedOptionalExports", module_text(R"(
        (func (export "init") unreachable)
        (func (export "process") (param i32 i32 i32 f32) (result i32) unreachable)
        (func (export "handle_message") (param i32 i32) (result i32) (i32.const 0))
        (global (export "handle_event") i32 (i32.const 0)))"),
     "plugin load failed: export `init` is () -> (), the host calls it as () -> i32; "
     "export `process` is (i32, i32, i32, f32) -> i32, the host calls it as "
     "(i32, i32, i32, f64) -> i32; export `handle_event` is a global, the host calls it as "
     "(i32) -> i32"},
    {"MemoryOverTheLimit", "(module (memory (export \"memory\") 2000)" + kMemAlloc + ")",
     "plugin load failed: instantiate: memory of 2000 pages exceeds the limit of 1024 pages"},
};

// Names the tests after their cases, as in All/LoadFailure.NamesItsCause/NoDealloc, instead of by
// index.
INSTANTIATE_TEST_SUITE_P(All, LoadFailure, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plugin folder in the temporary directory, removed afterwards.
class PluginFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("sonvex-wasm-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the test loads it or runs a command on it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::vector<char> read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir_;
};

// Sends one stereo block through the plugin and returns it as process left it. The input is a
// ramp, 0.001 times the index, so that a sample written to the wrong place shows. value_or(true)
// lets an error fail the second check as well, instead of reading a value that is not there.
std::vector<float> doubled_block(WasmPlugin& plugin) {
  std::vector<float> samples(960);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001f * static_cast<float>(i);
  ProcessFrame frame{std::nullopt, samples, 2, 5.0};
  auto bypass = plugin.process(frame);
  EXPECT_TRUE(bypass) << bypass.error().display();
  EXPECT_FALSE(bypass.value_or(true));
  return samples;
}

// Compares two ways from text to binary, byte for byte, and then the output of the two loaded
// plugins. It needs the wat2wasm program on the search path.
TEST_F(PluginFolder, TextEntryLoadsExactlyAsItsBinaryForm) {
  const std::string text = module_text(scaling_process("2"));
  write("main.wat", text);
  const std::string command =
      "wat2wasm " + (dir_ / "main.wat").string() + " -o " + (dir_ / "main.wasm").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto assembled = assemble_wat(text);
  ASSERT_TRUE(assembled) << assembled.error();
  const auto wasm = read("main.wasm");
  EXPECT_EQ(std::vector<char>(assembled->begin(), assembled->end()), wasm);

  auto from_text = WasmPlugin::from_entry(testing::wasm_manifest(), dir_, recording_host());
  ASSERT_TRUE(from_text) << from_text.error().display();
  // The default manifest names main.wat, so only the binary's manifest needs another entry.
  auto manifest = testing::wasm_manifest();
  manifest.entry = "main.wasm";
  auto from_binary = WasmPlugin::from_entry(std::move(manifest), dir_, recording_host());
  ASSERT_TRUE(from_binary) << from_binary.error().display();
  const auto a = doubled_block(**from_text);
  EXPECT_EQ(a, doubled_block(**from_binary));
  // Guards against two equal but wrong results: the last input is 959 * 0.001 = 0.959, so the
  // output must be 1.918.
  EXPECT_FLOAT_EQ(a[959], 2 * 0.959f);
}

// The i32.add on the second line has no operands. The message must start with a file name and that
// line number, although the text never was a file, and must not end in a newline.
TEST(AssembleWat, GivesTheAssemblersMessage) {
  auto bytes = assemble_wat("(module\n  (func (result i32) (i32.add)))");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("main.wat:2:")) << bytes.error();
  EXPECT_FALSE(bytes.error().ends_with("\n"));
}

TEST_F(PluginFolder, EntryMustExistAndStayInsideTheFolder) {
  auto missing = WasmPlugin::from_entry(testing::wasm_manifest(), dir_, recording_host());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().display(),
      "plugin artifact not found: " + (dir_ / "main.wat").string() + ": No such file or directory");
  // One entry climbs out of the folder and the other is absolute. The Validation kind shows that
  // the path itself was refused: a failed open would give ArtifactNotFound, as in the case above.
  for (const char* entry : {"../main.wat", "/etc/passwd"}) {
    auto manifest = testing::wasm_manifest();
    manifest.entry = entry;
    auto outside = WasmPlugin::from_entry(std::move(manifest), dir_, recording_host());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, PluginErrorKind::Validation) << entry;
  }
}

TEST(WasmPlugin, ABinaryThatReachesForTheFuelCounterDoesNotLoad) {
  // Assembled with its own global 0, then patched to global.set 1: the index the
  // counter would take.
  std::string error;
  auto bytes = engine::assemble_wat(
      module_text("(func (export \"init\") (result i32) (global.set 0 (i32.const 5)) "
                  "(i32.const 0))"),
      &error);
  ASSERT_TRUE(bytes) << error;
  const std::vector<std::uint8_t> set0{0x41, 0x05, 0x24, 0x00};  // i32.const 5; global.set 0
  // Finds the instruction by its encoded bytes. The check below must stop the test if they are
  // absent, since the patch would then write past the end.
  auto at = std::search(bytes->begin(), bytes->end(), set0.begin(), set0.end());
  ASSERT_NE(at, bytes->end());
  // Changes only the index operand, one byte for one byte, so the section and body lengths in the
  // binary stay right and the index is the only thing wrong with it.
  at[3] = 0x01;
  auto plugin = instantiate(testing::wasm_manifest(), *bytes, recording_host());
  ASSERT_FALSE(plugin);
  EXPECT_TRUE(plugin.error().display().starts_with("plugin load failed: module parse: "))
      << plugin.error().display();
}

// The block is the ramp from doubled_block, so for instance sample 500 must go from 0.5 to 1.
TEST(WasmPlugin, ProcessDoublesTheBlockInPlace) {
  auto plugin = load_text(module_text(scaling_process("2")), recording_host());
  ASSERT_TRUE(plugin) << plugin.error().display();
  const auto samples = doubled_block(**plugin);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_FLOAT_EQ(samples[i], 2 * 0.001f * static_cast<float>(i)) << i;
  }
}

// The guest overwrites the first float of its buffer with 99 and then returns 1. The host's
// samples must not change, because process copies back only on status 0.
TEST(WasmPlugin, BypassLeavesTheHostSamplesAlone) {
  auto plugin = load_text(module_text(R"(
    (func (export "process") (param $p i32) (param i32 i32 f64) (result i32)
      (f32.store (local.get $p) (f32.const 99))
      (i32.const 1)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  std::vector<float> samples{0.5f, 0.25f};
  ProcessFrame frame{std::nullopt, samples, 1, 0.0};
  // Comparing the whole result with true also fails on an error, which equals no value.
  EXPECT_EQ((*plugin)->process(frame), true);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.25f}));
}

// Follows the allocator's notes through four block sizes. The buffer must be replaced when a block
// outgrows it and kept otherwise.
TEST(WasmPlugin, FrameBufferGrowsOnlyForLargerBlocks) {
  auto plugin = load_text(module_text(scaling_process("1")), recording_host());
  ASSERT_TRUE(plugin);
  auto& p = **plugin;
  auto run = [&](std::size_t n) {
    std::vector<float> samples(n, 1.0f);
    ProcessFrame frame{std::nullopt, samples, 1, 0.0};
    ASSERT_TRUE(p.process(frame));
  };
  run(480);
  EXPECT_EQ(u32_at(p, 4), 1u);     // one alloc
  EXPECT_EQ(u32_at(p, 0), 1920u);  // of 4 bytes per sample
  run(960);
  EXPECT_EQ(u32_at(p, 4), 2u);
  EXPECT_EQ(u32_at(p, 0), 3840u);
  EXPECT_EQ(u32_at(p, 8), 1024u);  // the old buffer handed back with its capacity
  EXPECT_EQ(u32_at(p, 12), 1920u);
  // 100 samples need 400 bytes and 960 need 3840, and both fit the capacity of 3840 already held.
  // The smaller block must not shrink it, or the last run would allocate again.
  run(100);
  run(960);
  EXPECT_EQ(u32_at(p, 4), 2u);  // reused
}

// The export traps if entered, so a result of true means it was not called. The alloc count of 0
// shows that no buffer was taken either.
TEST(WasmPlugin, EmptyBlockIsBypassWithoutAGuestCall) {
  auto plugin =
      load_text(module_text(R"((func (export "process") (param i32 i32 i32 f64) (result i32)
                                 unreachable))"),
                recording_host());
  ASSERT_TRUE(plugin);
  std::vector<float> samples;
  ProcessFrame frame{std::nullopt, samples, 1, 0.0};
  EXPECT_EQ((*plugin)->process(frame), true);
  EXPECT_EQ(u32_at(**plugin, 4), 0u);
}

TEST(WasmPlugin, EndlessLoopRunsOutOfFuelAndTheNextCallGetsAFullBudget) {
  // Loops forever while queued_ms is positive.
  auto plugin = load_text(module_text(R"(
    (func (export "process") (param i32 i32 i32) (param $q f64) (result i32)
      (block $out (loop $spin
        (br_if $out (f64.le (local.get $q) (f64.const 0)))
        (br $spin)))
      (i32.const 0)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  std::vector<float> samples(8, 0.5f);
  // Repeats the pair to show that an exhausted budget leaves no debt behind, either for the next
  // call or for later rounds.
  for (int round = 0; round < 3; ++round) {
    ProcessFrame stuck{std::nullopt, samples, 1, 1.0};
    auto failed = (*plugin)->process(stuck);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "plugin runtime error: process: out of fuel");
    // Running out of fuel ends process before the copy back, so the host's block is as it was.
    EXPECT_EQ(samples, std::vector<float>(8, 0.5f));
    ProcessFrame fine{std::nullopt, samples, 1, 0.0};
    EXPECT_EQ((*plugin)->process(fine), false);
    // The short call uses fewer than 1000 units, so more than 99000 must be left, which a budget
    // not refilled after the loop could not show.
    EXPECT_GT((*plugin)->fuel_left(), kFuelPerCall - 1000);
  }
}

// The fuel a second call of `process` takes over `floats` floats: the first
// also allocates the frame buffer.
std::int64_t process_fuel(WasmPlugin& plugin, std::size_t floats) {
  std::vector<float> samples(floats, 0.5f);
  ProcessFrame frame{std::nullopt, samples, 2, 0.0};
  for (int call = 0; call < 2; ++call) {
    auto bypass = plugin.process(frame);
    EXPECT_TRUE(bypass) << bypass.error().display();
  }
  // Covers the second call alone, because each process call starts by setting the fuel anew.
  return plugin.fuel_used();
}

// Subtracting two block sizes cancels the fixed cost of a call and leaves the loop: 960 more
// floats at 15 units are 14400. The larger block needs some 28800 units, well inside the budget;
// fuel_used() stops at 100000, so a block that ran out would spoil the difference.
TEST(Fuel, EachFloatOfTheGainLoopCostsItsFifteenInstructions) {
  auto plugin = load_text(module_text(scaling_process("0.5")), recording_host());
  ASSERT_TRUE(plugin) << plugin.error().display();
  EXPECT_EQ(process_fuel(**plugin, 1920) - process_fuel(**plugin, 960), 960 * 15);
}

// The modules differ only in the arm, two instructions against six. The block has 8 floats, so the
// condition is false and the arm is skipped; equal fuel shows that its length is not charged.
TEST(Fuel, AnArmNotTakenCostsNothing) {
  auto with_arm = [](std::string_view arm) {
    return module_text(R"(
      (func (export "process") (param i32) (param $n i32) (param i32 f64) (result i32)
        (if (i32.eqz (local.get $n)) (then )" +
                       std::string(arm) + R"())
        (i32.const 0)))");
  };
  auto short_arm = load_text(with_arm("(drop (i32.const 1))"), recording_host());
  auto long_arm =
      load_text(with_arm("(drop (i32.add (i32.const 1) (i32.mul (i32.const 2) (i32.const 3))))"),
                recording_host());
  ASSERT_TRUE(short_arm && long_arm);
  EXPECT_EQ(process_fuel(**short_arm, 8), process_fuel(**long_arm, 8));
}

// The sample count serves as the loop counter, so 100 more floats mean 100 more passes. Each pass
// is charged 8 units, not its 5 instructions, which makes the difference 800.
TEST(Fuel, APassThroughATinyLoopCostsAtLeastTheLeast) {
  // Five instructions a pass: local.get, i32.const, i32.sub, local.tee, br_if.
  auto plugin = load_text(module_text(R"(
    (func (export "process") (param i32) (param $n i32) (param i32 f64) (result i32)
      (loop $again
        (br_if $again (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
      (i32.const 0)))"),
                          recording_host());
  ASSERT_TRUE(plugin) << plugin.error().display();
  EXPECT_EQ(process_fuel(**plugin, 200) - process_fuel(**plugin, 100), 100 * 8);
}

// The guest counts its init calls in a global and traps on each odd one. The count outlives the
// trap, so after the first failure the calls alternate between success and failure.
TEST(WasmPlugin, TrapsLeaveTheInstanceUsableAndTheStoreFlat) {
  auto plugin = load_text(module_text(R"(
    (global $calls (mut i32) (i32.const 0))
    (func (export "init") (result i32)
      (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
      (if (i32.eq (i32.rem_u (global.get $calls) (i32.const 2)) (i32.const 1))
        (then unreachable))
      (i32.const 0)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  sonvex_plugin::testing::RecordingHostApi host;
  auto first = (*plugin)->init(host);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "plugin runtime error: init: unreachable executed");
  // Taken after the first trap, so that anything a trap or a call left in the store would show as
  // growth over the next 200 calls.
  const auto objects = (*plugin)->store_objects();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE((*plugin)->init(host));
    EXPECT_FALSE((*plugin)->init(host));
  }
  EXPECT_LE((*plugin)->store_objects(), objects);
}

// Each export returns a status of its own, so a message built from another call's result would not
// match. The -3 also shows that the status is read as signed.
TEST(WasmPlugin, StatusFailuresNameTheExport) {
  auto plugin = load_text(module_text(R"(
    (func (export "init") (result i32) (i32.const 7))
    (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const -3))
    (func (export "handle_event") (param i32) (result i32) (i32.const 2))
    (func (export "handle_message") (param i32 i32) (result i32) (i32.const 4)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  sonvex_plugin::testing::RecordingHostApi host;
  EXPECT_EQ((*plugin)->init(host).error().display(),
            "plugin runtime error: init: plugin returned 7");
  std::vector<float> samples(2);
  ProcessFrame frame{std::nullopt, samples, 1, 0.0};
  EXPECT_EQ((*plugin)->process(frame).error().display(),
            "plugin runtime error: process: plugin returned -3");
  // The dealloc call comes between the export and this error, so the 2 must have been saved before
  // results_ was used again.
  EXPECT_EQ((*plugin)->handle_event(HostEvent(events::MuteChanged{true})).error().display(),
            "plugin runtime error: handle_event: plugin returned 2");
  EXPECT_EQ((*plugin)->handle_message("host", "t", {}).error().display(),
            "plugin runtime error: handle_message: plugin returned 4");
}

// The guest keeps its evidence at fixed addresses, away from the allocator's notes, so the test
// can find it after the block was handed back.
TEST(WasmPlugin, EventsAndMessagesReachTheGuestAndAreHandedBack) {
  // handle_event copies its text to 2048; handle_message notes its arguments.
  auto plugin = load_text(module_text(R"(
    (func (export "handle_event") (param $p i32) (result i32)
      (memory.copy (i32.const 2048) (local.get $p) (i32.const 64))
      (i32.const 0))
    (func (export "handle_message") (param $p i32) (param $n i32) (result i32)
      (i32.store (i32.const 16) (local.get $p))
      (i32.store (i32.const 20) (local.get $n))
      (i32.const 0)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  auto& p = **plugin;
  ASSERT_TRUE(p.handle_event(HostEvent(events::MuteChanged{true})));
  std::string json;
  // The expected text comes from the same serializer the plugin uses, so the test checks the
  // passage into the guest and not the JSON itself.
  serialize(HostEvent(events::MuteChanged{true}), json);
  EXPECT_EQ(testing::text_at(p, 2048), json);
  EXPECT_EQ(u32_at(p, 0), json.size() + 1);
  EXPECT_EQ(u32_at(p, 12), json.size() + 1);  // dealloc'd with the same size

  // An empty payload takes the full round of alloc, call and dealloc; the three checks below
  // follow the zero length and the one address through it.
  ASSERT_TRUE(p.handle_message("host", "topic", {}));
  EXPECT_EQ(u32_at(p, 0), 0u);  // alloc(0)
  EXPECT_EQ(u32_at(p, 20), 0u);
  EXPECT_EQ(u32_at(p, 16), u32_at(p, 8));  // handle_message(addr, 0), then dealloc(addr, 0)
}

// The memory is one page, 65536 bytes, and alloc always answers 65530, which leaves 6. The 16
// floats need 64 bytes, and the event's JSON is longer than 6, so both operations must fail before
// anything is copied.
TEST(WasmPlugin, AllocNearTheEndOfMemoryIsRefused) {
  auto plugin = load_text(R"((module (memory (export "memory") 1)
    (func (export "alloc") (param i32) (result i32) (i32.const 65530))
    (func (export "dealloc") (param i32 i32))
    (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const 0))
    (func (export "handle_event") (param i32) (result i32) (i32.const 0))))",
                          recording_host());
  ASSERT_TRUE(plugin);
  std::vector<float> samples(16, 1.0f);
  ProcessFrame frame{std::nullopt, samples, 1, 0.0};
  EXPECT_EQ((*plugin)->process(frame).error().display(),
            "plugin runtime error: frame buffer outside plugin memory");
  EXPECT_EQ((*plugin)->handle_event(HostEvent(events::MuteChanged{true})).error().display(),
            "plugin runtime error: write string: out of bounds memory access");
}

// Growing costs 4096 units a page (the whole new size when the memory moves), so
// one call grows a small memory by some twenty pages; a request past 1024 pages
// fails at no cost.
TEST(WasmPlugin, MemoryGrowsUpToTheLimitOnly) {
  // Growing by 20 pages costs at least 81920 units, and 21 * 4096 = 86016 if the memory moves, so
  // it fits one budget of 100000. The second request would reach 1 + 20 + 1010 = 1031 pages; being
  // refused is no trap, so init still returns 0.
  auto plugin = load_text(module_text(R"(
    (func (export "init") (result i32)
      (i32.store (i32.const 16) (memory.grow (i32.const 20)))
      (i32.store (i32.const 20) (memory.grow (i32.const 1010)))
      (i32.const 0)))"),
                          recording_host());
  ASSERT_TRUE(plugin);
  sonvex_plugin::testing::RecordingHostApi host;
  ASSERT_TRUE((*plugin)->init(host));
  EXPECT_EQ(u32_at(**plugin, 16), 1u);           // the old size in pages
  EXPECT_EQ(u32_at(**plugin, 20), 0xFFFFFFFFu);  // -1: past 1024 pages
  // The refused request must leave the size alone: 21 pages of 65536 bytes are 1376256.
  EXPECT_EQ((*plugin)->guest_memory().size(), std::size_t{21} << 16);
}

}  // namespace
}  // namespace sonvex_plugin::wasm
