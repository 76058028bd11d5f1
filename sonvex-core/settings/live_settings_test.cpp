/*
 * Drives the live-settings operations against real control objects whose audio output is silent
 * and whose events go to a recording sink. Each test changes the settings, monitoring or mute
 * state through the public functions, then looks at up to three places: the shared live record,
 * settings.json in a scoped configuration directory, and the messages or events that came out. A
 * phone is stood in for by the receiving end of a channel whose sender sits in the active-client
 * slot. The parameterised suite feeds JSON texts through the same fixture, and the last test
 * covers the plugin host's phone sender slot.
 */
#include "sonvex-core/settings/live_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-core/settings/dsp_preview.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/voice/output.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::settings {
namespace {

using namespace std::chrono_literals;
using sonvex_protocol::MessageWrapper;

// Gives each test its own configuration directory, log capture, event sink and controls, so a
// settings file or warning left by one test cannot affect the next.
class LiveSettingsTest : public runtime::testing::RuntimeTest {
 protected:
  // The controls a server state lends out, each object made here, with a silent output.
  static session::RuntimeControls make_controls(std::shared_ptr<session::RecordingEventSink> sink) {
    auto live = std::make_shared<session::LiveAudioState>();
    voice::OutputOptions output_options;
    output_options.backend = sonvex_audio::engine::make_null_backend();
    auto dsp = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
    // The live record starts from the file, as a reload would leave it. With no file there yet the
    // defaults apply, which is why tests can expect a gain of 0 before the first change.
    dsp->value = config::load_dsp_settings();
    session::RuntimeControls controls{
        std::move(sink),
        live,
        std::make_shared<session::ActiveClientSlot>(),
        plugins::PluginHost::create({}, std::make_shared<plugins::NullFrontendServices>()),
        std::make_shared<std::atomic<bool>>(false),
        voice::OutputHandle::create(live->muted, std::move(output_options)),
        std::move(dsp)};
    // The host is itself a member of the controls, so it can be given them only after the whole
    // record has been built.
    controls.plugin_host->attach_controls(controls);
    return controls;
  }

  // A phone in the active-client slot whose control channel the test reads.
  runtime::Receiver<MessageWrapper> activate_phone(std::size_t capacity = 100) {
    // The sender moves into the slot and the receiver goes to the test. The capacity decides when
    // a send finds no room: with 1, a single unread message fills the channel.
    auto channel = runtime::Channel<MessageWrapper>::make(capacity);
    controls_.active_client->with_lock([&](std::optional<session::ActiveClient>& slot) {
      slot = session::ActiveClient{
          std::move(channel.first), {}, {}, 1, session::ClientPlatform::Android};
    });
    return std::move(channel.second);
  }

  // ASSERT_TRUE returns from the enclosing function, which must therefore return void. A failure
  // here ends only this helper, not the test that called it.
  void write_server_prefs(bool mute_sync) {
    config::ServerPrefs prefs;
    prefs.mute_sync = mute_sync;
    ASSERT_TRUE(config::save_server_prefs(prefs));
  }

  // Declaration order matters. The scoped directory must exist before controls_ is initialised,
  // because make_controls loads the settings, and sink_ must be set before it is passed on.
  // Destruction runs in reverse, so the controls go while the directory scope and the log capture
  // still stand.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  session::RuntimeControls controls_ = make_controls(sink_);
};

TEST_F(LiveSettingsTest, AnUpdateIsSavedAndBecomesLive) {
  auto settings = current_dsp_settings(controls_);
  settings.gain_db = 6.0f;
  settings.ns_type = "NoSuchEngine";  // sanitised on the way in
  ASSERT_TRUE(update_dsp_settings(controls_, settings));
  EXPECT_EQ(current_dsp_settings(controls_).gain_db, 6.0f);
  EXPECT_EQ(current_dsp_settings(controls_).ns_type, "Silvane");
  // Comparing whole records shows that the file received the sanitised engine name too, not the
  // text passed in.
  EXPECT_EQ(config::load_dsp_settings(), current_dsp_settings(controls_));
}

TEST_F(LiveSettingsTest, AFailedSaveLeavesTheLiveSettingsAlone) {
  // The configuration directory cannot be created where a file already stands.
  std::ofstream(config_.dir()) << "not a folder";
  auto settings = current_dsp_settings(controls_);
  settings.gain_db = 9.0f;
  auto result = update_dsp_settings(controls_, settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to persist settings: create config dir failed: "))
      << result.error();
  // The gain is still the default 0, not 9, so a rejected save never reaches the live record.
  EXPECT_EQ(current_dsp_settings(controls_).gain_db, 0.0f);
}

// A drag: each step sounds at once; the file gets what changed, on top of what another
// program saved meanwhile; a failed save covers its members in the next one, and the
// live record goes back to the file's when nothing newer came.
TEST_F(LiveSettingsTest, AShownChangeSoundsAtOnceAndTheSaveKeepsTheFileAndLiveTogether) {
  DspPreview preview;
  auto settings = current_dsp_settings(controls_);
  settings.gain_db = 5.0f;
  ASSERT_TRUE(preview.show(controls_, settings));
  EXPECT_EQ(current_dsp_settings(controls_).gain_db, 5.0f);
  EXPECT_FALSE(std::filesystem::exists(config_.dir() / "settings.json"));

  // Another program stores a member the drag does not touch.
  auto other = config::load_dsp_settings();
  // This record is read from disk, where the drag has not arrived, so it carries the default gain
  // of 0 and an intensity of 42. The save must then merge member by member: writing the whole live
  // record would lose the 42, and keeping the file's record would lose the gain of 5.
  other.ns_intensity_percent = 42.0f;
  ASSERT_TRUE(config::save_dsp_settings(other));
  ASSERT_TRUE(preview.save());
  EXPECT_FALSE(preview.unsaved());
  EXPECT_EQ(config::load_dsp_settings().gain_db, 5.0f);
  EXPECT_EQ(config::load_dsp_settings().ns_intensity_percent, 42.0f);
  EXPECT_EQ(current_dsp_settings(controls_), config::load_dsp_settings());

  // A failed save with nothing newer: back to the stored record.
  std::filesystem::remove(config_.dir() / "settings.json");
  // A directory under the file's own name makes the save fail while the configuration directory
  // itself stays usable.
  std::filesystem::create_directories(config_.dir() / "settings.json");
  settings = current_dsp_settings(controls_);
  settings.gain_db = 7.0f;
  ASSERT_TRUE(preview.show(controls_, settings));
  auto failed = preview.save();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to persist settings: ")) << failed.error();
  // The disk no longer holds the record with 5 dB at this point, so the value put back must come
  // from memory. Going back also leaves nothing unsaved, as the next check shows.
  EXPECT_EQ(current_dsp_settings(controls_).gain_db, 5.0f);
  EXPECT_FALSE(preview.unsaved());

  // Nothing shown, nothing written.
  std::filesystem::remove(config_.dir() / "settings.json");
  // The remove above also deletes an empty directory, so the name is free again. A save with no
  // pending change reports success without creating the file.
  ASSERT_TRUE(preview.save());
  EXPECT_FALSE(std::filesystem::exists(config_.dir() / "settings.json"));
}

struct JsonCase {
  const char* name;
  const char* json;
  const char* error_prefix;  // "" for success
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JsonCase. Failures then show the case name instead of the raw struct.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// The errors are compared as prefixes, because a parser's own wording may follow. The equalizer
// case shows the depth of the merge: a given equalizer object replaces the old one as a whole, so
// leaving out preAmp is an error although the live record has a value for it.
const JsonCase kJsonCases[] = {
    {"EmptyObjectSavesAgain", "{}", ""},
    {"UnknownMemberIsIgnored", R"({"bogus": 1})", ""},
    {"OneMember", R"({"gain": 3.5})", ""},
    {"IncompleteEqualizer", R"({"equalizer": {"enabled": true}})",
     "invalid dsp settings: missing field `preAmp`"},
    {"NullMember", R"({"gain": null})", "invalid dsp settings: "},
    {"Array", "[1, 2]", "invalid dsp json: invalid type: sequence, expected a JSON object"},
    {"Number", "3", "invalid dsp json: invalid type: number, expected a JSON object"},
    {"NotJson", "{", "invalid dsp json: "},
};

class ApplyDspJson : public LiveSettingsTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(ApplyDspJson, MergesOneLevelDeepOrSaysWhy) {
  const auto& c = GetParam();
  const auto before = current_dsp_settings(controls_);
  auto result = apply_dsp_json(controls_, c.json);
  // A refused text must leave no trace: the live record is unchanged and no settings file appears.
  if (*c.error_prefix) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_EQ(current_dsp_settings(controls_), before);
    EXPECT_FALSE(std::filesystem::exists(config_.dir() / "settings.json"));
    return;
  }
  ASSERT_TRUE(result) << result.error();
  // Even an empty object or an unknown member leads to a save, so the file exists after each
  // accepted text.
  EXPECT_TRUE(std::filesystem::exists(config_.dir() / "settings.json"));
  auto after = current_dsp_settings(controls_);
  if (std::string(c.name) == "OneMember") {
    EXPECT_EQ(after.gain_db, 3.5f);
    // With the one intended change undone, the comparison below proves that no other member moved.
    after.gain_db = before.gain_db;
  }
  EXPECT_EQ(after, before);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, ApplyDspJson, ::testing::ValuesIn(kJsonCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LiveSettingsTest, AReloadTakesTheFileAndTheBufferIsLimited) {
  auto settings = sonvex_audio::dsp::AudioDspSettings::defaults();
  settings.output_buffer_ms = 50;
  ASSERT_TRUE(config::save_dsp_settings(settings));
  reload_dsp_settings(*controls_.dsp_settings);
  EXPECT_EQ(current_dsp_settings(controls_).output_buffer_ms, 50u);
  // The record keeps the stored 50 and only the reading function raises it, to 100. At the other
  // end 5000 is read as 1200.
  EXPECT_EQ(output_buffer_ms(*controls_.dsp_settings), 100u);
  controls_.dsp_settings->value.output_buffer_ms = 5000;
  EXPECT_EQ(output_buffer_ms(*controls_.dsp_settings), 1200u);
}

TEST_F(LiveSettingsTest, MonitoringIsSetAndReported) {
  set_monitoring(controls_, true);
  EXPECT_TRUE(controls_.monitoring->load());
  // The flag is checked at once, but the event may take up to a second to be recorded.
  auto call = sink_->wait_for<session::calls::MonitoringEnabledChanged>(1s);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->enabled);
}

TEST_F(LiveSettingsTest, MuteFromAPlainThreadReachesTheActivePhoneOnce) {
  auto phone = activate_phone();
  send_mute_to_phone(controls_, true);
  EXPECT_TRUE(controls_.live_audio->is_muted());
  EXPECT_EQ(sink_->count<session::calls::MuteStateChanged>(), 1u);
  auto sent = phone.receive_for(1s);
  ASSERT_TRUE(sent);
  // Both the mute message and its flag are optional, so each is tested before the flag is
  // dereferenced.
  ASSERT_TRUE(sent->mute && sent->mute->is_muted);
  EXPECT_TRUE(*sent->mute->is_muted);
  // Equality with a wrapper that sets only the mute member shows that nothing else was sent along.
  EXPECT_EQ(*sent, (MessageWrapper{.mute = sonvex_protocol::MuteMessage{true}}));
}

TEST_F(LiveSettingsTest, MuteFromTheRuntimeWaitsForRoomInTheChannel) {
  auto phone = activate_phone(1);
  auto filler = controls_.active_client->with_lock(
      [](std::optional<session::ActiveClient>& c) { return c->control; });
  ASSERT_TRUE(filler.try_send(MessageWrapper{}).ok());  // the channel is full now
  // The controls are passed as a parameter, which the coroutine frame holds. A capture would live
  // in the temporary lambda and could be gone before the coroutine finishes.
  run([](session::RuntimeControls c) -> boost::asio::awaitable<void> {
    send_mute_to_phone(c, false);
    co_return;
  }(controls_));
  ASSERT_TRUE(phone.receive_for(1s));  // the filler; makes room
  // The mute message arrives only after the filler has been taken out. A send that gave up on the
  // full channel would leave nothing here and log a warning.
  auto sent = phone.receive_for(2s);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->mute);
  EXPECT_EQ(sent->mute->is_muted, false);
  EXPECT_TRUE(capture_.matching("[Mute]").empty());
}

TEST_F(LiveSettingsTest, MuteStaysLocalWithoutSyncOrPhoneAndWarnsOnAFullChannel) {
  send_mute_to_phone(controls_, true);  // no phone: nothing sent, nothing logged
  EXPECT_TRUE(capture_.matching("[Mute]").empty());

  write_server_prefs(false);
  auto phone = activate_phone(1);
  send_mute_to_phone(controls_, false);
  EXPECT_FALSE(controls_.live_audio->is_muted());
  // Two calls give two events: the local state changes and is announced whether or not a phone is
  // told.
  EXPECT_EQ(sink_->count<session::calls::MuteStateChanged>(), 2u);
  EXPECT_FALSE(phone.receive_for(0ms));

  write_server_prefs(true);
  // This message takes the only place and stays unread, so the next one is refused and logs the
  // single expected warning.
  send_mute_to_phone(controls_, true);
  send_mute_to_phone(controls_, false);  // finds the channel of one place full
  EXPECT_EQ(
      capture_.matching("[Mute] failed to send mute state to the phone: no available capacity")
          .size(),
      1u);
}

// The slot is emptied only when the channel it holds has closed. An older connection that ends
// late therefore cannot remove the sender registered by its successor.
TEST_F(LiveSettingsTest, AnOlderConnectionEndingLeavesTheNewerRegistration) {
  auto& slot = *controls_.plugin_host->phone_sender();
  auto older = runtime::Channel<MessageWrapper>::make(4);
  auto newer = runtime::Channel<MessageWrapper>::make(4);
  set_phone_control_sender(slot, older.first);
  set_phone_control_sender(slot, newer.first);

  older.second.close();  // the older connection ends: its channel closes first
  clear_phone_control_sender(slot, older.first);
  // The lambda returns a copy, so the sender can be used after the lock is released.
  auto held = slot.with_lock([](auto& s) { return s; });
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->try_send(MessageWrapper{}).ok());  // still the newer, open channel
  EXPECT_TRUE(newer.second.receive_for(0ms));

  clear_phone_control_sender(slot, newer.first);  // still open: not its end yet
  EXPECT_TRUE(slot.with_lock([](auto& s) { return s.has_value(); }));
  newer.second.close();
  clear_phone_control_sender(slot, newer.first);
  EXPECT_FALSE(slot.with_lock([](auto& s) { return s.has_value(); }));
}

}  // namespace
}  // namespace sonvex_core::settings
