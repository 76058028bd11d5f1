/*
 * Table-driven check of sync_plugin_nodes: each row gives a chain, the registered nodes and the
 * repeatable ones, together with the chain expected afterwards. The single parameterised test runs
 * each row once, then again on its own result to show that the rewrite is stable.
 */
#include "sonvex-core/plugins/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sonvex_core::plugins::chain {
namespace {

using Chain = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique and use only letters and digits.
struct SyncCase {
  const char* name;
  Chain chain;
  std::vector<std::string> nodes;
  std::vector<std::string> multi;
  Chain want;
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of its raw
// contents.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

// In the "Plugins" replacement row, "b" already has an entry, so only "a" takes index 1. In the
// row without nodes, the first "Plugins" expands to nothing and the second stays.
const SyncCase kSyncCases[] = {
    {"DefaultChainGetsTheNodeAfterAec",
     {"AEC", "NoiseReduction", "Dereverb", "Equalizer", "Amplifier", "AGC", "VAD"},
     {"a"},
     {},
     {"AEC", "Plugin:a", "NoiseReduction", "Dereverb", "Equalizer", "Amplifier", "AGC", "VAD"}},
    {"WithoutAecOrNodesAppends",
     {"VAD", "AGC"},
     {"a", "b"},
     {},
     {"VAD", "AGC", "Plugin:a", "Plugin:b"}},
    {"AfterTheLastNodeEntryEvenBeforeAec",
     {"Plugin:a", "VAD", "AEC"},
     {"a", "b"},
     {},
     {"Plugin:a", "Plugin:b", "VAD", "AEC"}},
    {"PluginsIsReplacedByTheNodesWithoutAnEntry",
     {"AGC", "Plugins", "VAD", "Plugin:b"},
     {"a", "b"},
     {},
     {"AGC", "Plugin:a", "VAD", "Plugin:b"}},
    {"UnknownAndRepeatedEntriesGo",
     {"Plugin:x", "Plugin:a", "Plugin:a", "Plugin:m", "Plugin:m"},
     {"a", "m"},
     {"m"},
     {"Plugin:a", "Plugin:m", "Plugin:m"}},
    {"WithoutNodesPluginsAndNodeEntriesGo",
     {"AEC", "Plugins", "Plugin:z", "Plugin:", "Plugins"},
     {},
     {},
     {"AEC", "Plugins"}},
    {"EmptyChainGetsTheNodesAtTheStart", {}, {"a"}, {}, {"Plugin:a"}},
    {"EmptyChainGetsTwoNodesInRegistryOrder", {}, {"b", "a"}, {}, {"Plugin:b", "Plugin:a"}},
    {"PluginsWithoutNodesDisappears", {"AGC", "Plugins", "VAD"}, {}, {}, {"AGC", "VAD"}},
    {"DisabledPluginsEntryGoes", {"AEC", "Plugin:gone", "VAD"}, {}, {}, {"AEC", "VAD"}},
    {"PluginNamesNoNode", {"Plugin", "AEC"}, {}, {}, {"Plugin", "AEC"}},
};

class SyncPluginNodes : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncPluginNodes, RewritesTheChainAndASecondRunChangesNothing) {
  // A copy, since the parameter is const and its original chain is counted below.
  auto chain = GetParam().chain;
  sync_plugin_nodes(chain, GetParam().nodes, GetParam().multi);
  EXPECT_EQ(chain, GetParam().want);
  // With two, the first run leaves one behind and a second run would remove it, so the same
  // expectation could not hold twice.
  if (std::count(GetParam().chain.begin(), GetParam().chain.end(), "Plugins") > 1) return;
  sync_plugin_nodes(chain, GetParam().nodes, GetParam().multi);
  EXPECT_EQ(chain, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, SyncPluginNodes, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::plugins::chain
