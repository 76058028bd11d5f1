/*
 * Passes blocks through a registry's processor and checks the samples, the calls each plugin got
 * and the log lines. The plugins are scripted: a lambda does the plugin's work, and a raw pointer
 * kept beside the shared handle lets a test read the recorded calls. Digits appended to the first
 * sample show which nodes ran and in what order. Log lines come from another thread, so tests wait
 * for a line to arrive before they count lines.
 */
#include "sonvex-plugin/dsp/dsp_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-log/sink.hpp"

namespace sonvex_plugin::dsp {
namespace {

// A plugin instance whose process runs a function and notes each node index.
class ScriptedInstance final : public PluginInstance {
 public:
  using Script = std::function<std::expected<bool, PluginError>(ProcessFrame&)>;
  explicit ScriptedInstance(Script script) : script_(std::move(script)) {}

  const PluginManifest& manifest() const override { return manifest_; }
  std::expected<void, PluginError> init(HostApi&) override { return {}; }
  void deinit() override {}
  // The index is noted before the script runs, so a call that fails or throws is counted too; the
  // size of `indexes` is the number of calls that reached the plugin.
  std::expected<bool, PluginError> process(ProcessFrame& frame) override {
    indexes.push_back(frame.node_index);
    return script_(frame);
  }
  std::expected<void, PluginError> handle_event(const HostEvent&) override { return {}; }
  std::expected<void, PluginError> handle_message(std::string_view, std::string_view,
                                                  std::span<const std::uint8_t>) override {
    return {};
  }

  // Read by the tests without the instance's lock, so no pass may be running at that moment.
  std::vector<std::optional<std::uint32_t>> indexes;

 private:
  PluginManifest manifest_;
  Script script_;
};

// The registry shares `shared`, while `instance` is a plain pointer to the plugin behind it, valid
// as long as some handle keeps that plugin alive.
struct Scripted {
  SharedInstance shared;
  ScriptedInstance* instance;
};

Scripted scripted(ScriptedInstance::Script script) {
  auto owned = std::make_unique<ScriptedInstance>(std::move(script));
  auto* raw = owned.get();
  return {std::make_shared<LockedInstance>(std::move(owned)), raw};
}

// Appends `digit` to the first sample, so the order of the calls shows.
ScriptedInstance::Script marks(float digit) {
  return [digit](ProcessFrame& f) -> std::expected<bool, PluginError> {
    // Multiplying by ten keeps the earlier digits: from 0, the marks 3, 1 and 2 give 3, then 31,
    // then 312. A block that starts at 0 and stays 0 was reached by no marking node.
    f.samples[0] = f.samples[0] * 10 + digit;
    return false;
  };
}

ScriptedInstance::Script fails() {
  return [](ProcessFrame&) -> std::expected<bool, PluginError> {
    return std::unexpected(runtime_error("boom"));
  };
}

// Each call takes a new processor, so whatever must last from block to block (failures, overruns,
// skips) has to live in the registry's nodes. The block is mono with nothing queued.
void run(DspRegistry& registry, std::string_view entry, std::vector<float>& block,
         std::size_t occurrence = 0) {
  registry.processor()->process(entry, occurrence, block, 1, 0.0);
}

TEST(DspRegistry, OrdersFirstNodesFirstThenById) {
  DspRegistry registry;
  EXPECT_TRUE(registry.register_node({"zeta", false, false}));
  EXPECT_TRUE(registry.register_node({"beta", true, true}));
  EXPECT_TRUE(registry.register_node({"alpha", false, true}));
  EXPECT_TRUE(registry.register_node({"alph", false, false}));  // a prefix sorts first
  // The refused node asks to be first and for single use; the lists below still show alpha behind
  // alph and among the multi nodes, so the refusal left the first registration as it was.
  auto again = registry.register_node({"alpha", true, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "plugin already exists: dsp node alpha already registered");
  EXPECT_EQ(registry.node_ids(), (std::vector<std::string>{"beta", "alph", "alpha", "zeta"}));
  EXPECT_EQ(registry.multi_node_list(), (std::vector<std::string>{"beta", "alpha"}));
  DspRegistry copy = registry;  // one registry behind both handles
  ASSERT_TRUE(copy.unregister_plugin("beta"));
  EXPECT_EQ(registry.node_ids(), (std::vector<std::string>{"alph", "alpha", "zeta"}));
}

TEST(DspRegistry, PluginsRunsEveryNodeInNodeOrderOnOneBlock) {
  DspRegistry registry;
  auto b = scripted(marks(2));
  auto c = scripted(marks(3));
  auto a = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"b.two", false, false, b.shared}));
  ASSERT_TRUE(registry.register_node({"c.three", true, false, c.shared}));
  ASSERT_TRUE(registry.register_node({"a.one", false, false, a.shared}));
  auto duplicate = scripted(marks(9));
  EXPECT_FALSE(registry.register_node({"a.one", false, false, duplicate.shared}));

  std::vector<float> block{0.0f, 0.5f};
  run(registry, "Plugins", block);
  EXPECT_EQ(block[0], 312.0f);  // c.three, a.one, b.two
  EXPECT_EQ(a.instance->indexes, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
  EXPECT_TRUE(duplicate.instance->indexes.empty());
}

struct EntryCase {
  const char* name;
  std::string entry;
  std::size_t occurrence;
  float want;  // the first sample after the pass, from 0
  // What a.one saw, one element per call; no element when the entry doesn't reach it. The calls of
  // b.two show only in `want`.
  std::vector<std::optional<std::uint32_t>> indexes;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class Entries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Entries, SelectTheNodesTheyName) {
  const auto& c = GetParam();
  DspRegistry registry;
  auto a = scripted(marks(1));
  auto b = scripted(marks(2));
  ASSERT_TRUE(registry.register_node({"a.one", false, true, a.shared}));
  ASSERT_TRUE(registry.register_node({"b.two", false, false, b.shared}));
  std::vector<float> block{0.0f};
  run(registry, c.entry, block, c.occurrence);
  EXPECT_EQ(block[0], c.want);
  EXPECT_EQ(a.instance->indexes, c.indexes);
}

// "All" passes occurrence 3 and still expects an empty index, as the occurrence counts for named
// entries alone; its 12 is a.one's 1, then 1 * 10 + 2 from b.two. The entries after it must match
// nothing: an id has to be equal, not just a prefix, and upper and lower case differ.
const EntryCase kEntryCases[] = {
    {"Named", "Plugin:a.one", 0, 1.0f, {0u}},
    {"NamedSecondOccurrence", "Plugin:a.one", 1, 1.0f, {1u}},
    {"All", "Plugins", 3, 12.0f, {std::nullopt}},
    {"UnknownId", "Plugin:c.three", 0, 0.0f, {}},
    {"IdPrefixOnly", "Plugin:a.on", 0, 0.0f, {}},
    {"LowerCase", "plugins", 0, 0.0f, {}},
    {"OtherStage", "AGC", 0, 0.0f, {}},
};

INSTANTIATE_TEST_SUITE_P(All, Entries, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines about nodes are written by a thread of their own, a moment later.
bool logged_eventually(sonvex_log::ScopedCapture& capture, const std::string& text,
                       std::size_t count = 1) {
  // An upper bound for a slow machine, used up only when the lines don't come; the loop ends as
  // soon as at least `count` lines match.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture.matching(text).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DspRegistry, AFailingNodeWarnsOnceAndIsSkippedAfterFiftyInARow) {
  sonvex_log::ScopedCapture capture;
  DspRegistry registry;
  auto node = scripted(fails());
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  std::vector<float> block{0.25f};
  // Calls 1 to 50 reach the plugin and fail; passes 51 to 60 are skipped, hence 50 recorded calls.
  for (int i = 0; i < 60; ++i) run(registry, "Plugins", block);
  EXPECT_EQ(node.instance->indexes.size(), 50u);
  EXPECT_EQ(block[0], 0.25f);
  const std::string last =
      "[plugins] dsp node a.one failed 50 frames in a row, skipping it until the plugin is "
      "enabled again: plugin runtime error: boom";
  ASSERT_TRUE(logged_eventually(capture, last));
  const auto warnings =
      capture.matching("[plugins] dsp node a.one failed: plugin runtime error: boom");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, sonvex_log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "sonvex_plugin::dsp");
  const auto errors = capture.matching(last);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, sonvex_log::Level::Error);
  // The audio thread (here the test's) never writes a line: that allocates and locks.
  for (const auto& record : {warnings[0], errors[0]}) {
    EXPECT_NE(record.thread_id, static_cast<std::size_t>(::gettid()));
  }

  // Registered again, it starts from no failure.
  ASSERT_TRUE(registry.unregister_plugin("a.one"));
  // The same instance under a new node: the failure count belongs to the node, so the next pass
  // reaches the plugin for call 51.
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  run(registry, "Plugins", block);
  EXPECT_EQ(node.instance->indexes.size(), 51u);
}

TEST(DspRegistry, ASuccessResetsTheFailureCount) {
  sonvex_log::ScopedCapture capture;
  DspRegistry registry;
  int call = 0;
  auto node = scripted([&](ProcessFrame&) -> std::expected<bool, PluginError> {
    // The success comes after 39 failures. Without a reset, the 50th failure would fall on call 51
    // and the later passes would be skipped, leaving 51 calls instead of 80.
    if (++call == 40) return false;
    return std::unexpected(runtime_error("boom"));
  });
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  std::vector<float> block{0.25f};
  for (int i = 0; i < 80; ++i) run(registry, "Plugins", block);
  EXPECT_EQ(node.instance->indexes.size(), 80u);  // 39 + 1 + 40: never 50 in a row
  // Each streak warns at its first failure, here calls 1 and 41, so two lines are expected.
  ASSERT_TRUE(logged_eventually(capture, "[plugins] dsp node a.one failed: ", 2));
  EXPECT_TRUE(capture.matching("frames in a row").empty());
}

TEST(DspRegistry, NonFiniteSamplesBecomeZeroUnlessBypassed) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const bool bypass : {false, true}) {
    DspRegistry registry;
    auto node = scripted([bypass](ProcessFrame& f) -> std::expected<bool, PluginError> {
      f.samples = {kNaN, kInf, -kInf, 0.5f};
      return bypass;
    });
    ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
    std::vector<float> block(4, 0.0f);
    run(registry, "Plugin:a.one", block);
    if (bypass) {
      // NaN is unequal to itself, so the bypassed block can't be compared as a whole vector.
      EXPECT_TRUE(std::isnan(block[0]));
      EXPECT_EQ(block[1], kInf);
    } else {
      EXPECT_EQ(block, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
    }
  }
}

TEST(DspRegistry, UnregisteringTheLastNodeClearsHasNodes) {
  DspRegistry registry;
  EXPECT_FALSE(registry.has_nodes());
  auto node = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  EXPECT_TRUE(registry.has_nodes());
  // An id without nodes succeeds and must not clear the flag while a.one is still registered.
  ASSERT_TRUE(registry.unregister_plugin("nobody"));
  EXPECT_TRUE(registry.has_nodes());
  ASSERT_TRUE(registry.unregister_plugin("a.one"));
  EXPECT_FALSE(registry.has_nodes());
  std::vector<float> block{0.0f};
  run(registry, "Plugins", block);
  EXPECT_EQ(block[0], 0.0f);
}

TEST(DspRegistry, APoisonedRegistryRefusesChangesAndRunsNothing) {
  DspRegistry registry;
  auto node = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"a.one", false, true, node.shared}));
  // Set after a.one is in, so the empty lists and the untouched block come from the poison and not
  // from an empty registry.
  registry.poison_for_testing();
  EXPECT_EQ(registry.register_node({"b.two"}).error().display(),
            "plugin runtime error: dsp registry poisoned");
  EXPECT_EQ(registry.unregister_plugin("a.one").error().display(),
            "plugin runtime error: dsp registry poisoned");
  EXPECT_TRUE(registry.node_ids().empty());
  EXPECT_TRUE(registry.multi_node_list().empty());
  std::vector<float> block{0.0f};
  run(registry, "Plugins", block);
  run(registry, "Plugin:a.one", block);
  EXPECT_EQ(block[0], 0.0f);
}

TEST(DspRegistry, APoisonedInstanceIsSkippedWithoutCountingAFailure) {
  DspRegistry registry;
  auto node = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  // Only the instance is poisoned, before its first call; the registry stays usable, and the pass
  // must go by this node without entering the plugin.
  node.shared->poison_for_testing();
  std::vector<float> block{0.0f};
  run(registry, "Plugins", block);
  EXPECT_TRUE(node.instance->indexes.empty());
  EXPECT_EQ(block[0], 0.0f);
}

TEST(DspRegistry, AThrowingPluginPoisonsItsInstanceOnly) {
  DspRegistry registry;
  auto thrower = scripted([](ProcessFrame&) -> std::expected<bool, PluginError> {
    throw std::runtime_error("plugin bug");
  });
  auto after = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"a.one", false, false, thrower.shared}));
  ASSERT_TRUE(registry.register_node({"b.two", false, false, after.shared}));
  std::vector<float> block{0.0f};
  // The exception must not leave the pass: b.two follows a.one in node order and still gets this
  // block. The second pass finds a.one's instance poisoned and doesn't call it, so its count stays
  // 1.
  run(registry, "Plugins", block);
  run(registry, "Plugins", block);
  EXPECT_TRUE(thrower.shared->is_poisoned());
  EXPECT_EQ(thrower.instance->indexes.size(), 1u);
  EXPECT_EQ(block[0], 11.0f);  // b.two ran on both blocks
}

// The instance held by a handler elsewhere (an event, a timer's message): the audio
// thread must not wait for it, and the block passes as it came.
TEST(DspRegistry, ABusyInstanceLetsTheBlockPassWithoutWaiting) {
  DspRegistry registry;
  auto node = scripted(marks(1));
  ASSERT_TRUE(registry.register_node({"a.one", false, false, node.shared}));
  auto held = node.shared->lock();
  ASSERT_TRUE(held);
  std::vector<float> block{0.5f};
  // On a thread of its own, so a runner that blocked on the lock shows as a timeout first.
  auto pass = std::async(std::launch::async, [&] { run(registry, "Plugin:a.one", block); });
  const bool returned = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // This has to come before the assertion, which may return early: the future's destructor waits
  // for the pass and would run while `held` still had the lock, as locals are destroyed in reverse
  // order.
  held.reset();  // lets a runner that did wait end
  pass.wait();
  ASSERT_TRUE(returned) << "the run waited for the busy instance";
  EXPECT_EQ(block[0], 0.5f);
  EXPECT_TRUE(node.instance->indexes.empty());
}

// A node far over its share of a 10 ms block skips one block after its first
// overrun, two after its second, and is cut off at the third, with one line.
TEST(DspRegistry, ANodeOverrunningItsShareSkipsBlocksThenIsCutOff) {
  sonvex_log::ScopedCapture capture;
  DspRegistry registry;
  auto slow = scripted([](ProcessFrame&) -> std::expected<bool, PluginError> {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return false;
  });
  ASSERT_TRUE(registry.register_node({"a.slow", false, false, slow.shared}));
  // 480 mono samples at 48 kHz last 10 ms; a quarter of that is 2500 µs, above the 2000 µs
  // minimum, and the 30 ms sleep is far over it.
  std::vector<float> block(480, 0.25f);
  // Total calls after each block; a repeated value is a block that didn't reach the plugin. Blocks
  // 1 and 2 call it, 3 is skipped, 4 brings the third overrun, and 5 to 12 find the node cut off.
  std::vector<std::size_t> calls_after;
  for (int i = 0; i < 12; ++i) {
    run(registry, "Plugins", block);
    calls_after.push_back(slow.instance->indexes.size());
  }
  // The first late call is forgiven, the second skips a block, the third cuts it off.
  EXPECT_EQ(calls_after, (std::vector<std::size_t>{1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  const std::string line =
      "[plugins] dsp node a.slow overran its share of the block 3 times in a row";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture.matching(line).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto lines = capture.matching(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Error);
  // The measured time varies from run to run, so only the share and the text after it are
  // compared.
  EXPECT_NE(lines[0].message.find("of 2500 µs), cut off until the plugin is enabled again"),
            std::string::npos)
      << lines[0].message;

  // A node late once in a while (a preempted audio thread) loses no block.
  int call = 0;
  auto once = scripted([&](ProcessFrame&) -> std::expected<bool, PluginError> {
    // Odd calls are late and even ones return at once, so two overruns never come in a row and all
    // six blocks reach the plugin.
    if (++call % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return false;
  });
  ASSERT_TRUE(registry.register_node({"a.late", false, false, once.shared}));
  for (int i = 0; i < 6; ++i) run(registry, "Plugin:a.late", block);
  EXPECT_EQ(once.instance->indexes.size(), 6u);

  // Registered again, it runs again.
  ASSERT_TRUE(registry.unregister_plugin("a.slow"));
  // The cut-off went with the removed node, so the same instance gets its fourth call.
  ASSERT_TRUE(registry.register_node({"a.slow", false, false, slow.shared}));
  run(registry, "Plugins", block);
  EXPECT_EQ(slow.instance->indexes.size(), 4u);
}

}  // namespace
}  // namespace sonvex_plugin::dsp
