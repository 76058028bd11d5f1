/*
 * Runs a plugin host on native plugins installed into a scoped config folder and checks what it
 * does from outside. The usual path is to install a variant, save its enabled flag, create the
 * host and call start(), then drive it with messages, events or front-end calls. Results are read
 * back from the plugin's log ring, the saved state, the captured program log and the recording
 * front end. Init and deinit have finished when the enabling or disabling call returns, but
 * handlers run on plugin threads, so their lines are waited for.
 */
#include "sonvex-core/plugins/plugin_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "sonvex-core/plugins/api.hpp"
#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;
using testing::has_line;
using testing::host_plugin;
using testing::install;

// Members are destroyed in reverse order, so host_ must stay last: its release runs plugin deinit,
// which may still write log lines, use the front end and touch the config folder.
class Host : public ::testing::Test {
 protected:
  // Creating the host reads nothing from disk, so a test may install plugins and save flags up to
  // the call of start().
  std::shared_ptr<PluginHost> make() {
    host_ = PluginHost::create({}, services_);
    return host_;
  }
  // Installs the variants, saved as enabled, and starts a host on them.
  void start_with(const std::vector<std::string>& variants) {
    // The folder is named after the variant but the flag goes by the manifest id: "k" lives in
    // plugins/k and is saved as "dev.test.k".
    std::vector<std::pair<std::string, bool>> flags;
    for (const auto& v : variants) {
      install(host_plugin(v), v);
      flags.emplace_back("dev.test." + v, true);
    }
    // Must come before start(), which decides from the saved flags what to enable.
    testing::save_enabled(flags);
    make()->start();
  }
  // Waits for a line that a handler writes on its plugin's thread and that may not be there yet
  // when the sending call returns. Lines from init and deinit can be checked with has_line
  // directly.
  bool logged(const std::string& id, const std::string& line) {
    return testing::eventually([&] { return has_line(*host_, id, line); });
  }
  // Counts captured records of whatever level, not just warnings; the success line "[plugins]
  // enabled ..." is counted through it too.
  std::size_t warnings(std::string_view text) { return capture_.matching(text).size(); }
  // Publishes on the host's own bus under the sender name "test". Delivery is only queued, so a
  // return says nothing about the handler having run.
  void send(const std::string& id, const std::string& topic, const std::string& payload) {
    host_->bus()->publish(
        sonvex_plugin::BusMessage::make("test", id, topic, {payload.begin(), payload.end()}));
  }

  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<testing::RecordingServices> services_ =
      std::make_shared<testing::RecordingServices>();
  std::shared_ptr<PluginHost> host_;
};

TEST_F(Host, StartEnablesSavedPluginsSkipsBrokenFoldersAndLeavesLoadedOnesAlone) {
  testing::write_file(plugins_dir() / "broken" / "plugin.json", "{");
  start_with({"hello"});
  EXPECT_EQ(warnings("[plugins] enabled dev.test.hello"), 1u);
  // Only the fixed beginning is matched, because the JSON parser's own message follows it.
  EXPECT_EQ(warnings("[plugins] skipped " + (plugins_dir() / "broken").string() +
                     ": invalid plugin manifest: "),
            1u);
  EXPECT_EQ(host_->logs().lines("dev.test.hello"),
            (std::vector<std::string>{"[INFO] hello from init"}));
  host_->start();  // a second server start
  // A reload would have run init again and added a second line to the ring.
  EXPECT_EQ(host_->logs().lines("dev.test.hello").size(), 1u);
  EXPECT_EQ(warnings("[plugins] enabled dev.test.hello"), 1u);
}

// One row per outcome of the dependency check made when "needy" is enabled.
struct DependencyCase {
  const char* name;
  const char* dependencies;  // the needy plugin's list
  bool hello_enabled;
  const char* error;  // empty: enabling succeeds
};
// Makes GoogleTest show the case name in failures; it would otherwise dump the bytes of the
// struct, which are mere pointers.
void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

// hello reports version 1.0.0, so ">=2" refuses it while "^1" (from 1.0.0 up to but not including
// 2.0.0) accepts it. In the last row dev.test.gone is not installed at all, yet enabling succeeds
// because the entry is optional.
const DependencyCase kDependencyCases[] = {
    {"Disabled", R"([{"id":"dev.test.hello"}])", false,
     "plugin runtime error: dependency dev.test.hello is disabled (enable it first, required by "
     "dev.test.needy)"},
    {"NotInstalled", R"([{"id":"dev.test.gone"}])", true,
     "plugin runtime error: dependency dev.test.gone is not installed (required by "
     "dev.test.needy)"},
    {"VersionTooLow", R"([{"id":"dev.test.hello","version":">=2"}])", true,
     "plugin runtime error: dependency dev.test.hello version 1.0.0 does not satisfy >=2 "
     "(required by dev.test.needy)"},
    {"EnabledButNotLoadedYet", R"([{"id":"dev.test.hello","version":"^1"}])", true, ""},
    {"OptionalIsNotChecked", R"([{"id":"dev.test.gone","optional":true}])", false, ""},
};

class Dependencies : public Host, public ::testing::WithParamInterface<DependencyCase> {};

TEST_P(Dependencies, AreCheckedAgainstTheSavedState) {
  install(host_plugin("hello"), "hello");
  const auto needy = install(host_plugin("needy"), "needy");
  // Replaces the manifest that came with the variant, so that the dependency list is the row's. It
  // has to be written before start() scans the folder.
  testing::write_file(
      needy / "plugin.json",
      std::string(R"({"id":"dev.test.needy","name":"Needy","version":"1.0.0","runtime":"native",)"
                  R"("entry":"plugin.so","apiVersion":2,"dependencies":)") +
          GetParam().dependencies + "}");
  // needy gets no flag, so start() leaves it alone and set_enabled below is what runs the check.
  testing::save_enabled({{"dev.test.hello", GetParam().hello_enabled}});
  make();
  host_->start();
  auto got = host_->set_enabled("dev.test.needy", true);
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(got) << got.error();
    EXPECT_TRUE(has_line(*host_, "dev.test.needy", "[INFO] hello from init"));
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(GetParam().error)) << got.error();
  // A refusal must leave no trace: the plugin is not saved as enabled, and its empty log shows
  // that init never ran.
  EXPECT_FALSE(testing::saved_enabled("dev.test.needy"));
  EXPECT_TRUE(host_->logs().lines("dev.test.needy").empty());
}

INSTANTIATE_TEST_SUITE_P(All, Dependencies, ::testing::ValuesIn(kDependencyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting does not switch on a missing dependency for the dependant's sake. This uses the
// manifest shipped with the needy variant, and the failure goes to the log since start() returns
// nothing.
TEST_F(Host, ADependantSavedAsEnabledFailsToStartWhileItsDependencyIsDisabled) {
  install(host_plugin("hello"), "hello");
  install(host_plugin("needy"), "needy");
  testing::save_enabled({{"dev.test.hello", false}, {"dev.test.needy", true}});
  make()->start();
  EXPECT_EQ(warnings("[plugins] failed to start dev.test.needy: plugin runtime error: dependency "
                     "dev.test.hello is disabled (enable it first, required by dev.test.needy)"),
            1u);
}

TEST_F(Host, UnknownIdsAndAFailedInitChangeNothing) {
  // This plugin's id is dev.test.native and does not follow its folder name, so start_with() would
  // save the flag under the wrong id.
  install(sonvex_core::plugins::testing::build_dir() / "test-plugins" / "init3", "init3");
  make()->start();
  EXPECT_EQ(host_->set_enabled("nope", true).error(), "unknown plugin: nope");
  EXPECT_EQ(host_->set_enabled("nope", false).error(), "unknown plugin: nope");
  EXPECT_EQ(host_->config("nope").error(), "unknown plugin: nope");

  auto failed = host_->set_enabled("dev.test.native", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "plugin runtime error: sonvex_plugin_init: plugin runtime error");
  EXPECT_FALSE(testing::saved_enabled("dev.test.native"));
  // The plugin stays installed and therefore listed. As it is not saved as enabled, list() does
  // not try its init a second time.
  auto list = host_->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].loaded);
  EXPECT_FALSE((*list)[0].enabled);
}

// The plugin's deinit calls back into the host's configuration, which needs the host lock. If
// disabling held that lock during deinit, those calls could not get through.
TEST_F(Host, DisablingRunsDeinitOutsideTheHostLock) {
  start_with({"k"});
  ASSERT_TRUE(host_->set_config("dev.test.k", "k", 5));
  ASSERT_TRUE(host_->set_enabled("dev.test.k", false));  // deinit reads and writes the config
  // The two zeros are the result codes of deinit's configuration calls, so both succeeded.
  EXPECT_TRUE(has_line(*host_, "dev.test.k", "[INFO] deinit 0 0"));
  EXPECT_EQ(host_->config("dev.test.k").value(), (nlohmann::json{{"fromDeinit", true}, {"k", 5}}));
  EXPECT_FALSE(testing::saved_enabled("dev.test.k"));
  EXPECT_EQ(warnings("[plugins] disabled dev.test.k"), 1u);
  // A disabled plugin that is installed gets nothing, and nothing is logged.
  send("dev.test.k", "t", "p");
  // The three lines come from init, the config:changed notice and deinit.
  EXPECT_EQ(host_->logs().lines("dev.test.k").size(), 3u);
}

TEST_F(Host, ListRetriesEnabledPluginsAndReportsTheFailure) {
  const auto folder = install(host_plugin("hello"), "hello");
  testing::save_enabled({{"dev.test.hello", true}});
  // Hiding the library makes loading fail while the manifest and the saved flag stay valid, so the
  // plugin counts as enabled but not loaded.
  std::filesystem::rename(folder / "plugin.so", folder / "aside.so");
  make()->start();
  auto first = host_->list();
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_TRUE((*first)[0].enabled);
  EXPECT_FALSE((*first)[0].loaded);
  ASSERT_TRUE((*first)[0].error);
  EXPECT_TRUE(
      (*first)[0].error->starts_with("plugin artifact not found: Entry artifact not found: "))
      << *(*first)[0].error;

  std::filesystem::rename(folder / "aside.so", folder / "plugin.so");
  auto second = host_->list();
  EXPECT_FALSE((*second)[0].loaded);  // retried and loaded, not refreshed
  EXPECT_FALSE((*second)[0].error);
  // Only this third call shows the plugin as loaded: the second filled in the record before its
  // retry succeeded.
  EXPECT_TRUE((*host_->list())[0].loaded);
}

TEST_F(Host, RoutesUiActionsConfigNoticesAndBroadcasts) {
  start_with({"k", "k2"});
  host_->trigger_ui_action("dev.test.k", "refresh", "");
  EXPECT_TRUE(logged("dev.test.k", R"([INFO] message ui ui:refresh {"action":"refresh"})"));
  host_->trigger_ui_action("dev.test.k", "save", "raw bytes");
  EXPECT_TRUE(logged("dev.test.k", "[INFO] message ui ui:save raw bytes"));
  ASSERT_TRUE(host_->set_config("dev.test.k", "k", 5));
  EXPECT_TRUE(logged("dev.test.k", R"([INFO] message host config:changed {"key":"k","value":5})"));

  // k publishes from inside its own handler and is busy at that moment, so k2 gets the broadcast
  // and k's own copy is skipped with a warning. The publisher still sees code 0, as skipped
  // receivers are not reported to it.
  send("dev.test.k", "do:broadcast", "hi");
  EXPECT_TRUE(logged("dev.test.k2", "[INFO] message dev.test.k broadcast hi"));
  EXPECT_TRUE(logged("dev.test.k", "[INFO] broadcast 0"));
  EXPECT_EQ(warnings("[plugins] skip message for busy instance dev.test.k"), 1u);

  // A message to itself meets the same busy instance. The capture is not cleared in between, so
  // the count goes from 1 to 2.
  send("dev.test.k", "do:self", "x me");
  EXPECT_TRUE(logged("dev.test.k", "[INFO] self 0"));
  EXPECT_EQ(warnings("[plugins] skip message for busy instance dev.test.k"), 2u);
  // No phone: the remote send fails (the plugin gets the runtime code).
  send("dev.test.k", "do:remote", "dev.test.k2 x");
  EXPECT_TRUE(logged("dev.test.k", "[INFO] remote 3"));
}

TEST_F(Host, EventsReachEveryLoadedPlugin) {
  start_with({"k", "k2"});
  host_->dispatch_event(sonvex_plugin::events::DeviceConnected{"wifi", "Phone"});
  host_->dispatch_event(sonvex_plugin::events::MuteChanged{true});
  for (const std::string id : {"dev.test.k", "dev.test.k2"}) {
    EXPECT_TRUE(logged(
        id,
        R"([INFO] event device_connected {"type":"device_connected","mode":"wifi","label":"Phone"})"));
    EXPECT_TRUE(logged(id, R"([INFO] event mute_changed {"type":"mute_changed","muted":true})"));
  }
}

// A handler that takes its time runs on its plugin's own thread: the publisher and
// the raiser of an event return at once, and the other plugins are served meanwhile.
TEST_F(Host, ASlowHandlerHoldsUpNeitherTheSenderNorOtherPlugins) {
  start_with({"k", "k2"});
  // k's handler waits until this file exists, which lets the test decide when the slow handler
  // ends.
  const auto gate = (plugins_dir() / "gate").string();
  // Runs on another thread so that a sender that blocks shows up as a timeout below instead of
  // hanging the test.
  auto raised = std::async(std::launch::async, [&] {
    send("dev.test.k", "do:wait", gate);
    host_->dispatch_event(sonvex_plugin::events::MuteChanged{true});
  });
  const bool returned = raised.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::string event = R"([INFO] event mute_changed {"type":"mute_changed","muted":true})";
  // The gate is still closed here, so k2 is served while k's handler waits. EXPECT rather than
  // ASSERT, because the gate must be opened even after a failure.
  EXPECT_TRUE(logged("dev.test.k2", event));
  // Has to precede raised.wait() and the ASSERT: with the gate closed, a blocked sender would
  // never finish, and the destructor of a std::async future waits for its task.
  std::ofstream(gate).put('x');
  raised.wait();
  ASSERT_TRUE(returned) << "the sender waited for the handler";
  EXPECT_TRUE(logged("dev.test.k", "[INFO] waited"));
  EXPECT_TRUE(logged("dev.test.k", event));  // queued behind the slow one, not lost
}

// The logged pair is the result code and the hotkey's number. Numbers are shared by all plugins:
// Ctrl+K gets 1, the refused Ctrl+X consumes 2 and reports 0, and k2's shortcut gets 3.
TEST_F(Host, HotkeysCountFromOneAcrossRefusalsAndCarryTheShortcut) {
  services_->refuse = {"Ctrl+X"};
  start_with({"k", "k2"});
  send("dev.test.k", "do:hotkey", "Ctrl+K");
  EXPECT_TRUE(logged("dev.test.k", "[INFO] hotkey 0 1"));
  EXPECT_EQ(warnings("[plugins] dev.test.k registered hotkey Ctrl+K"), 1u);
  send("dev.test.k", "do:hotkey", "Ctrl+X");  // refused: uses up 2
  EXPECT_TRUE(logged("dev.test.k", "[INFO] hotkey 3 0"));
  // The quote and the backslash check that the shortcut is escaped in the JSON payload: a"b\c
  // arrives as a\"b\\c.
  send("dev.test.k2", "do:hotkey", R"(a"b\c)");
  EXPECT_TRUE(logged("dev.test.k2", "[INFO] hotkey 0 3"));

  services_->fire("Ctrl+K");
  EXPECT_TRUE(logged("dev.test.k", R"([INFO] message host hotkey:1 {"shortcut":"Ctrl+K"})"));
  services_->fire(R"(a"b\c)");
  EXPECT_TRUE(logged("dev.test.k2", R"([INFO] message host hotkey:3 {"shortcut":"a\"b\\c"})"));

  // A disabled plugin's hotkey goes nowhere, without a word.
  ASSERT_TRUE(host_->set_enabled("dev.test.k", false));
  // Counted after disabling, since deinit may add lines of its own; clearing the capture likewise
  // drops the host's record of the disabling.
  const auto before = host_->logs().lines("dev.test.k").size();
  capture_.clear();
  services_->fire("Ctrl+K");
  EXPECT_EQ(host_->logs().lines("dev.test.k").size(), before);
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(Host, PluginLogLinesGoToTheRingAndToTheProgramLogAtInfo) {
  start_with({"k"});
  // The leading digit is the level: 3 is kept as DEBUG, and 9, past the end of the scale, becomes
  // TRACE. One thread handles both messages in order, so waiting for the second line covers the
  // first.
  send("dev.test.k", "do:log", "3 in detail");
  send("dev.test.k", "do:log", "9 beyond");
  ASSERT_TRUE(logged("dev.test.k", "[TRACE] beyond"));
  const auto lines = host_->logs().lines("dev.test.k");
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] hello from init", "[DEBUG] in detail",
                                             "[TRACE] beyond"}));
  auto records = capture_.matching("[dev.test.k] in detail");
  ASSERT_EQ(records.size(), 1u);
  // The ring keeps the plugin's own level, DEBUG here, while the program log gets the same line as
  // Info.
  EXPECT_EQ(records[0].level, sonvex_log::Level::Info);
  EXPECT_EQ(records[0].target, "plugin");
}

TEST_F(Host, EnablingADspPluginRegistersItsNodeAndRewritesTheAttachedChain) {
  install(host_plugin("half"), "half");
  make()->start();
  auto dsp = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  // "Plugin:ghost" names a node that is not registered, so the first rewrite has to drop it and
  // leave the built-in stages in place.
  dsp->value.processing_chain = {"AEC", "Plugin:ghost", "VAD"};
  session::RuntimeControls controls;
  controls.dsp_settings = dsp;
  host_->attach_controls(controls);
  ASSERT_FALSE(host_->set_enabled("nope", true));  // the chain is rewritten all the same
  EXPECT_EQ(dsp->value.processing_chain, (std::vector<std::string>{"AEC", "VAD"}));
  auto enabled = host_->set_enabled("dev.test.half", true);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(dsp->value.processing_chain,
            (std::vector<std::string>{"AEC", "Plugin:dev.test.half", "VAD"}));
  EXPECT_TRUE((*host_->list())[0].dsp_node);
  ASSERT_TRUE(host_->set_enabled("dev.test.half", false));
  EXPECT_EQ(dsp->value.processing_chain, (std::vector<std::string>{"AEC", "VAD"}));
}

TEST_F(Host, FirstFlaggedNodesComeFirstWhateverTheirIds) {
  make();
  // Copies of the registry share their nodes: registering through this copy changes what the host
  // sees. The copy is needed because the accessor returns a const reference.
  sonvex_plugin::dsp::DspRegistry registry = host_->dsp_registry();
  // By id alpha would precede zeta; the true flag on zeta is what moves it to the front.
  ASSERT_TRUE(registry.register_node({"zeta", true, false}));
  ASSERT_TRUE(registry.register_node({"alpha", false, false}));
  sonvex_audio::dsp::SharedDspSettings live;
  live.value.processing_chain = {};
  host_->sync_dsp_chain(live);
  EXPECT_EQ(live.value.processing_chain, (std::vector<std::string>{"Plugin:zeta", "Plugin:alpha"}));
}

TEST_F(Host, UninstallUnloadsAndDeletesTheFolder) {
  start_with({"k"});
  const auto folder = plugins_dir() / "k";
  ASSERT_TRUE(host_->uninstall("dev.test.k"));
  // deinit runs before the entry and the folder go.
  EXPECT_TRUE(has_line(*host_, "dev.test.k", "[INFO] deinit 0 0"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(warnings("[plugins] uninstalled dev.test.k"), 1u);
  // The entry is gone after the first call, so a repeated uninstall fails like one for an id that
  // never existed.
  EXPECT_EQ(host_->uninstall("dev.test.k").error(), "unknown plugin: dev.test.k");
}

TEST_F(Host, PanelsReadTheFirstPanelWithTheIdAndOpenWindowsThroughTheFrontEnd) {
  const auto folder = install(host_plugin("k"), "k");
  // Two panels share the id "main". Only a.html is written afterwards, so choosing the second
  // panel would not return the expected markup.
  testing::write_file(
      folder / "plugin.json",
      R"({"id":"dev.test.k","name":"Kit","version":"1.0.0","runtime":"native","entry":"plugin.so",)"
      R"("apiVersion":2,"ui":{"route":"/k","label":"K","panels":[)"
      R"({"id":"main","label":"Main","entry":"a.html"},{"id":"main","label":"Other","entry":"b.html"}]}})");
  testing::write_file(folder / "a.html", "<p>a</p>");
  make()->start();
  EXPECT_EQ(host_->panel_html("dev.test.k", "main").value(), "<p>a</p>");
  EXPECT_EQ(host_->panel_html("dev.test.k", "nope").error(), "unknown panel nope");
  // The panel errors have no colon after "unknown plugin", unlike those of set_enabled, config and
  // uninstall.
  EXPECT_EQ(host_->panel_html("dev.test.x", "main").error(), "unknown plugin dev.test.x");

  // Stands in for the functions a loaded plugin would call. k has no saved flag and is not
  // running, which panels and icons do not require.
  HostApiImpl api(host_, "dev.test.k", folder);
  EXPECT_EQ(api.open_window("nope").error().display(), "unknown panel nope");
  EXPECT_EQ(api.open_window("main").error().display(), "plugin runtime error: no windows here");
  // The unknown panel was refused before the front end was asked, so one request is recorded,
  // titled with the plugin's name and the panel's label, even though the front end then declined
  // it.
  EXPECT_EQ(services_->windows(), (std::vector<std::string>{"Kit \u00b7 Main"}));
  ASSERT_TRUE(api.set_panel_icon("main", "icon.svg"));
  EXPECT_EQ(host_->panel_icons("dev.test.k"), (PluginHost::PanelIcons{{"main", "icon.svg"}}));
  EXPECT_TRUE(host_->panel_icons("dev.test.x").empty());
}

TEST_F(Host, HostFunctionsOutliveTheHost) {
  make();
  HostApiImpl api(host_, "dev.test.k", "/nowhere");
  EXPECT_EQ(api.host_info(), R"({"apiVersion":2,"name":"sonvex","version":"2.2.3"})");
  EXPECT_EQ(api.plugin_dir(), "/nowhere");
  // The API object does not keep the host alive, so this ends it. Later calls must fail softly: an
  // error, an empty result, or for log() simply no crash.
  host_.reset();
  EXPECT_EQ(api.set_config("k", 1).error().display(), "plugin runtime error: plugin host is gone");
  EXPECT_FALSE(api.get_config("k"));
  api.log(2, "still fine");
}

TEST_F(Host, KeepsTheFirstRuntimeControls) {
  make();
  session::RuntimeControls first;
  // The pointer serves as an identity mark: comparing it below tells which of the two records the
  // host kept.
  first.monitoring = std::make_shared<std::atomic<bool>>(false);
  host_->attach_controls(first);
  host_->attach_controls(session::RuntimeControls{});
  ASSERT_TRUE(host_->controls());
  EXPECT_EQ(host_->controls()->monitoring, first.monitoring);
  EXPECT_EQ(warnings("[plugins] runtime controls attached twice, keeping the first"), 1u);
}

}  // namespace
}  // namespace sonvex_core::plugins
