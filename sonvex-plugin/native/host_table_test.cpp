/*
 * Checks the host table from both sides: directly, by calling its slots against a recording host,
 * and through a probe plugin that calls the same slots from its init and logs what it got. The
 * direct tests go through the list from slots to compare refused and granted calls, then look at
 * outputs after failures and successes. The probe tests read the logged lines back out of the
 * recorded host calls. Outputs are filled with marker values beforehand, so a write that should
 * not happen shows up.
 */
#include "sonvex-plugin/native/host_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/native/native_testing.hpp"

namespace sonvex_plugin::native {
namespace {

using sonvex_plugin::testing::RecordingHostApi;
using Lines = std::vector<std::string>;

// Every guarded slot, called with valid arguments.
struct Slot {
  const char* name;
  // Must match the string the callback tests, since the refusal test derives both its grants and
  // its expected code from it.
  const char* capability;  // "" when none
  std::function<svp_result_t(const svp_host_api_t&)> call;
};

// The buffers are static because the returned callables use them after this function has ended.
// They are shared by all slots, so the calls must not run in parallel.
std::vector<Slot> slots() {
  static char buf[256];
  static std::uint32_t len;
  static std::uint64_t id;
  static std::uint32_t flag;
  auto text_out = [](auto fn) {
    return [fn](const svp_host_api_t& t) {
      // Restores the capacity of 256 before each call: a successful call leaves the text's length
      // in len, and the next slot would take that for its capacity.
      len = sizeof buf;
      return fn(t);
    };
  };
  return {
      {"log", "", [](const svp_host_api_t& t) { return t.log(t.ctx, 2, "m"); }},
      {"get_config", "config.read",
       text_out([](const svp_host_api_t& t) { return t.get_config(t.ctx, "k", buf, &len); })},
      {"set_config", "config.write",
       [](const svp_host_api_t& t) { return t.set_config(t.ctx, "k", "1"); }},
      {"emit_event", "event.emit",
       [](const svp_host_api_t& t) { return t.emit_event(t.ctx, "t", "{}"); }},
      {"send_message", "message.send",
       [](const svp_host_api_t& t) {
         // The target has to be one that parse_message_target accepts, or the call would end as
         // INVALID_ARG even with the capability granted.
         return t.send_message(t.ctx, R"({"type":"broadcast"})", nullptr, 0);
       }},
      {"audio_state", "audio.state",
       text_out([](const svp_host_api_t& t) { return t.audio_state(t.ctx, buf, &len); })},
      {"connected_devices", "device.list",
       text_out([](const svp_host_api_t& t) { return t.connected_devices(t.ctx, buf, &len); })},
      {"play_sound", "audio.play",
       [](const svp_host_api_t& t) { return t.play_sound(t.ctx, "a.wav"); }},
      {"plugin_dir", "",
       text_out([](const svp_host_api_t& t) { return t.plugin_dir(t.ctx, buf, &len); })},
      {"register_hotkey", "",
       [](const svp_host_api_t& t) { return t.register_hotkey(t.ctx, "Ctrl+A", &id); }},
      {"open_window", "", [](const svp_host_api_t& t) { return t.open_window(t.ctx, "p"); }},
      {"fs_read", "fs.read",
       text_out([](const svp_host_api_t& t) { return t.fs_read(t.ctx, "f", buf, &len); })},
      {"fs_write", "fs.write", [](const svp_host_api_t& t) { return t.fs_write(t.ctx, "f", "x"); }},
      {"set_timeout", "",
       [](const svp_host_api_t& t) { return t.set_timeout(t.ctx, 5, "t", &id); }},
      {"clear_timeout", "", [](const svp_host_api_t& t) { return t.clear_timeout(t.ctx, 1); }},
      {"http_request", "network.io",
       [](const svp_host_api_t& t) {
         // The NULL headers and body are valid arguments here, as the callback reads them as
         // empty.
         return t.http_request(t.ctx, "GET", "http://127.0.0.1/", nullptr, nullptr, &id);
       }},
      {"set_interval", "",
       [](const svp_host_api_t& t) { return t.set_interval(t.ctx, 5, "t", &id); }},
      {"clear_interval", "", [](const svp_host_api_t& t) { return t.clear_interval(t.ctx, 1); }},
      {"open_url", "open.url",
       [](const svp_host_api_t& t) { return t.open_url(t.ctx, "http://x"); }},
      {"notify", "", [](const svp_host_api_t& t) { return t.notify(t.ctx, "a", nullptr); }},
      {"locale", "", text_out([](const svp_host_api_t& t) { return t.locale(t.ctx, buf, &len); })},
      {"host_info", "",
       text_out([](const svp_host_api_t& t) { return t.host_info(t.ctx, buf, &len); })},
      {"clipboard_read", "clipboard.read",
       text_out([](const svp_host_api_t& t) { return t.clipboard_read(t.ctx, buf, &len); })},
      {"clipboard_write", "clipboard.write",
       [](const svp_host_api_t& t) { return t.clipboard_write(t.ctx, "x"); }},
      {"set_panel_icon", "",
       [](const svp_host_api_t& t) { return t.set_panel_icon(t.ctx, "p", "i"); }},
      {"set_muted", "control.intercept",
       [](const svp_host_api_t& t) { return t.set_muted(t.ctx, 1); }},
      {"get_muted", "control.observe",
       [](const svp_host_api_t& t) { return t.get_muted(t.ctx, &flag); }},
      {"set_monitoring", "control.intercept",
       [](const svp_host_api_t& t) { return t.set_monitoring(t.ctx, 0); }},
      {"get_monitoring", "control.observe",
       [](const svp_host_api_t& t) { return t.get_monitoring(t.ctx, &flag); }},
      {"get_dsp_settings", "control.observe",
       text_out([](const svp_host_api_t& t) { return t.get_dsp_settings(t.ctx, buf, &len); })},
      {"set_dsp_settings", "control.intercept",
       [](const svp_host_api_t& t) { return t.set_dsp_settings(t.ctx, "{}"); }},
  };
}

TEST(HostTable, EachSlotChecksItsCapabilityBeforeCallingTheHost) {
  const auto all = slots();
  // The 32 pointer-sized slots of the table less ctx. A new callback has to be added to the list
  // as well, or this count no longer matches the table.
  ASSERT_EQ(all.size(), 31u);
  for (const auto& slot : all) {
    SCOPED_TRACE(slot.name);
    auto host = std::make_shared<RecordingHostApi>();
    // The right name in another case, and every other slot's, grant nothing.
    std::vector<std::string> others;
    for (const auto& s : all) {
      // Compares capabilities and not slot names, because several slots share one: get_muted must
      // not be handed control.observe on behalf of get_monitoring.
      if (std::string_view(s.capability) != slot.capability && *s.capability) {
        others.emplace_back(s.capability);
      }
    }
    // For config.read this adds CONFIG.READ, which has to be refused since the comparison is
    // exact.
    std::string upper = slot.capability;
    std::ranges::transform(upper, upper.begin(), ::toupper);
    if (!upper.empty()) others.push_back(upper);
    // The context takes its own copy of the list, so the entry added further down does not reach
    // it.
    NativeHostContext refused{others, host};
    const auto table = make_host_table(&refused);
    const svp_result_t want = *slot.capability ? SVP_ERR_PERMISSION : SVP_OK;
    EXPECT_EQ(slot.call(table), want);
    // A refused call must leave no trace in the host, while a slot without a capability must have
    // reached it.
    EXPECT_EQ(host->calls().empty(), *slot.capability != '\0');

    // The exact name is the single difference from the refused context. For a slot without a
    // capability this adds an empty entry, which has no effect on it.
    others.emplace_back(slot.capability);
    NativeHostContext granted{others, host};
    EXPECT_EQ(slot.call(make_host_table(&granted)), SVP_OK);
    ASSERT_FALSE(host->calls().empty());
    // The last call is the one to look at, because a slot without a capability has already
    // recorded one from the refused round.
    EXPECT_TRUE(host->calls().back().starts_with(slot.name)) << host->calls().back();
  }
}

// Runs once with the host returning an error and once with it throwing. The first goes through the
// helpers' failure branches, the second through the catch in guarded, and the plugin must see no
// difference.
TEST(HostTable, AFailingOrThrowingHostGivesRuntimeAndWritesNothing) {
  for (const bool throws : {false, true}) {
    auto host = std::make_shared<RecordingHostApi>();
    host->throws = throws;
    host->fail_with = runtime_error("no");
    // Both capabilities are granted so that the calls fail in the host and not at the permission
    // check.
    NativeHostContext ctx{{"control.observe", "clipboard.read"}, host};
    const auto table = make_host_table(&ctx);
    std::uint64_t id = 77;
    std::uint32_t flag = 7;
    char buf[8] = "zzzzzzz";
    std::uint32_t len = sizeof buf;
    EXPECT_EQ(table.set_timeout(table.ctx, 1, "t", &id), SVP_ERR_RUNTIME);
    EXPECT_EQ(table.get_muted(table.ctx, &flag), SVP_ERR_RUNTIME);
    EXPECT_EQ(table.clipboard_read(table.ctx, buf, &len), SVP_ERR_RUNTIME);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(flag, 7u);
    // Still the capacity of 8: had write_text been reached, len would hold a text length or a
    // needed size.
    EXPECT_EQ(len, sizeof buf);
    EXPECT_STREQ(buf, "zzzzzzz");
    // The log slot drops guarded's code, so it reports success even with this host.
    EXPECT_EQ(table.log(table.ctx, 0, "still fine"), SVP_OK);
  }
}

TEST(HostTable, IdsAndFlagsAreWrittenOnSuccess) {
  auto host = std::make_shared<RecordingHostApi>();
  NativeHostContext ctx{{"control.observe", "network.io"}, host};
  const auto table = make_host_table(&ctx);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Starts at 7 so that the 0 expected below can only come from the callback.
  std::uint32_t flag = 7;
  // NULL texts are accepted as empty; just the id pointer is required.
  EXPECT_EQ(table.register_hotkey(table.ctx, nullptr, &first), SVP_OK);
  EXPECT_EQ(table.http_request(table.ctx, nullptr, nullptr, nullptr, nullptr, &second), SVP_OK);
  EXPECT_EQ(table.get_monitoring(table.ctx, &flag), SVP_OK);
  EXPECT_EQ(first, 1u);
  // The recording host counts ids up across different kinds of request, so the second call shows
  // that its own id was written and not the first one again.
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(table.http_request(table.ctx, "GET", "u", "{}", "", nullptr), SVP_ERR_INVALID_ARG);
}

// The probe plugin calls the table from its sonvex_plugin_init and logs the answers.
Lines probe(std::vector<std::string> capabilities, const std::shared_ptr<RecordingHostApi>& host) {
  // The probing is over once load_plugin returns, because init runs inside it.
  auto plugin = load_plugin(testing::test_manifest("plugin.so", std::move(capabilities)),
                            testing::plugin_folder("probe"), host);
  EXPECT_TRUE(plugin) << plugin.error().display();
  Lines said;
  for (const auto& call : host->calls()) {
    // Keeps the plugin's own lines and drops the six characters of the prefix: "log 2 set_config
    // bad 2" becomes "set_config bad 2".
    if (call.starts_with("log 2 ")) said.push_back(call.substr(6));
  }
  return said;
}

bool contains(const Lines& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

TEST(HostTableProbe, AnswersAPluginAsItsCapabilitiesAllow) {
  auto host = std::make_shared<RecordingHostApi>();
  host->config["text"] = "abc";
  const auto said =
      probe({"config.read", "config.write", "event.emit", "message.send", "Audio.State"}, host);
  // The first number in a line is the result code: 2 invalid argument, 4 buffer too small, 5
  // permission. In "small 4 6 z" the quoted value takes 5 bytes and a NUL, so 6 is the size needed
  // and the buffer still holds its z. Audio.State is granted in the wrong case, hence "audio_state
  // 5".
  for (const auto* want : {
           "get_config null_key 2",
           "get_config small 4 6 z",
           R"(get_config fit 0 5 "abc" nul)",
           "get_config none 0 0 zzz",
           "set_config bad 2",
           "emit_event bad 0",
           "send_message bad_target 2",
           "send_message null_payload 0",
           "audio_state 5",
           "fs_read null 5",
           "locale null 2",
           "set_timeout null_id 2",
           "set_panel_icon null_ctx 2",
           "set_panel_icon bad_utf8 2",
           "register_hotkey 0 1",
           "get_muted 5 7",
       }) {
    EXPECT_TRUE(contains(said, want)) << want;
  }
  const auto calls = host->calls();
  // The value is read again on the retry.
  EXPECT_EQ(std::ranges::count(calls, std::string("get_config text")), 2);
  // The payload that was not JSON still reached the host, as null.
  EXPECT_TRUE(contains(calls, "emit_event topic null"));
  EXPECT_TRUE(contains(calls, "send_message 2  0"));
  // NULL ids, a NULL ctx and bad UTF-8 are turned away before any host call.
  EXPECT_FALSE(std::ranges::any_of(calls, [](const auto& c) {
    return c.starts_with("set_timeout") || c.starts_with("set_panel_icon");
  }));
}

TEST(HostTableProbe, AHostThatFailsOrThrowsLeavesTheOutputsAlone) {
  for (const bool throws : {false, true}) {
    auto host = std::make_shared<RecordingHostApi>();
    host->config["text"] = "abc";
    host->fail_with = runtime_error("no");
    host->throws = throws;
    const auto said = probe({"config.read"}, host);
    // Code 3 is the runtime error, and 77 is the id's marker value, left in place.
    EXPECT_TRUE(contains(said, "register_hotkey 3 77")) << throws;
    // Checked just for a throwing host: cb_get_config reads an absent value as a missing key and
    // not as a failure, so a throw is the way to get code 3. The length stays at the capacity of
    // 6.
    if (throws) {
      EXPECT_TRUE(contains(said, "get_config fit 3 6 zzzzz no-nul"));
    }
  }
}

// Shows the two check orders side by side: get_config looks at its pointers first and answers 2
// for a NULL key, while fs_read looks at the capability first and answers 5 for a NULL buffer.
TEST(HostTableProbe, WithoutCapabilitiesOnlyTheNullChecksComeFirst) {
  auto host = std::make_shared<RecordingHostApi>();
  host->config["text"] = "abc";
  const auto said = probe({}, host);
  EXPECT_TRUE(contains(said, "get_config null_key 2"));
  // The length is still the capacity of 5 that the probe passed in; with the capability granted,
  // the same call reports 6.
  EXPECT_TRUE(contains(said, "get_config small 5 5 z"));
  EXPECT_TRUE(contains(said, "fs_read null 5"));
  EXPECT_FALSE(contains(host->calls(), "get_config text"));
}

}  // namespace
}  // namespace sonvex_plugin::native
