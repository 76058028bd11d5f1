#include "sonvex-core/plugins/plugin_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sonvex-log/sink.hpp"

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;
using Chain = std::vector<std::string>;

struct SyncCase {
  const char* name;
  Chain chain;
  std::vector<std::string> nodes;
  std::vector<std::string> multi;
  Chain want;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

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
    {"PluginNamesNoNode", {"Plugin", "AEC"}, {}, {}, {"Plugin", "AEC"}},
};

class SyncPluginNodes : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncPluginNodes, RewritesTheChain) {
  auto chain = GetParam().chain;
  sync_plugin_nodes(chain, GetParam().nodes, GetParam().multi);
  EXPECT_EQ(chain, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, SyncPluginNodes, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PluginHost, SyncsTheLiveChainWithTheRegisteredNodes) {
  auto host = PluginHost::create(std::make_shared<NullFrontendServices>());
  sonvex_plugin::dsp::DspRegistry registry = host->dsp_registry();
  ASSERT_TRUE(registry.register_node({"echo", false, false}));
  sonvex_audio::dsp::SharedDspSettings live;
  live.value.processing_chain = {"AEC", "Plugins", "VAD"};
  host->sync_dsp_chain(live);
  EXPECT_EQ(live.value.processing_chain, (Chain{"AEC", "Plugin:echo", "VAD"}));

  sonvex_audio::dsp::AudioDspSettings record;
  record.processing_chain = {"VAD"};
  host->apply_dsp_nodes(record);
  EXPECT_EQ(record.processing_chain, (Chain{"VAD", "Plugin:echo"}));
}

TEST(PluginHost, ForwardsPluginMessagesToTheConnectedPhoneWithoutWaiting) {
  auto host = PluginHost::create(std::make_shared<NullFrontendServices>());
  auto message = BusMessage::make("my.plugin", "phone", "greet", {1, 2, 3});
  message.correlation_id = 9;

  auto none = host->send_to_phone(message);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no phone connected");

  auto [tx, rx] = runtime::Channel<sonvex_protocol::MessageWrapper>::make(1);
  host->phone_sender()->with_lock([&](auto& slot) { slot = tx; });
  ASSERT_TRUE(host->send_to_phone(message));
  auto full = host->send_to_phone(message);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "no available capacity");

  auto got = rx.receive_for(1s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->plugin_message);
  EXPECT_EQ(*got->plugin_message, (sonvex_protocol::PluginMessage{
                                      "my.plugin", "phone", "greet", {1, 2, 3}, 9, false, 0, ""}));
  EXPECT_FALSE(got->audio_packet);
}

TEST(PluginHost, KeepsTheFirstRuntimeControls) {
  sonvex_log::ScopedCapture capture;
  auto host = PluginHost::create(std::make_shared<NullFrontendServices>());
  session::RuntimeControls first;
  first.monitoring = std::make_shared<std::atomic<bool>>(false);
  host->attach_controls(first);
  host->attach_controls(session::RuntimeControls{});
  ASSERT_TRUE(host->controls());
  EXPECT_EQ(host->controls()->monitoring, first.monitoring);
  EXPECT_EQ(capture.matching("[plugins] runtime controls attached twice, keeping the first").size(),
            1u);
}

}  // namespace
}  // namespace sonvex_core::plugins
