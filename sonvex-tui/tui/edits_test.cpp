/*
 * Checks the edit functions at three levels: the pure step functions by table, the audio edits
 * against a live settings record, and the connection edits against server.json. The fixture wires
 * up runtime controls and a private configuration folder, so a test can compare the working copy,
 * the live record and the file after an edit. Several tests delete a file first and then look
 * whether it came back, which shows whether an edit saved anything. Failures are provoked through
 * the file system or through stored content that can't be saved again.
 */
#include "sonvex-tui/tui/edits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::tui {
namespace {

namespace fs = std::filesystem;

TEST(EditSteps, Table) {
  struct GainCase {
    float from;
    Step step;
    float to;
  };
  // Covers plain steps, steps cut at a bound and starting values outside the range. The last case
  // steps 80 down to 79, which is still too high and ends at 50.
  for (const auto& c :
       {GainCase{0, Step::Up, 1}, GainCase{49.5f, Step::Up, 50}, GainCase{50, Step::Up, 50},
        GainCase{-50, Step::Down, -50}, GainCase{80, Step::Up, 50}, GainCase{-80, Step::Down, -50},
        GainCase{80, Step::Down, 50}}) {
    EXPECT_EQ(step_gain_db(c.from, c.step), c.to) << c.from;
  }
  struct BufferCase {
    std::uint32_t from;
    Step step;
    std::uint32_t to;
  };
  // The start at 50 and the largest 32-bit value would both wrap in unsigned arithmetic, giving a
  // huge delay for the first and 99 for the second.
  for (const auto& c : {BufferCase{150, Step::Down, 100}, BufferCase{100, Step::Down, 100},
                        BufferCase{50, Step::Down, 100}, BufferCase{1150, Step::Up, 1200},
                        BufferCase{1200, Step::Up, 1200}, BufferCase{300, Step::Up, 400},
                        BufferCase{4294967295u, Step::Up, 1200}}) {
    EXPECT_EQ(step_output_buffer_ms(c.from, c.step), c.to) << c.from;
  }
  struct PortCase {
    std::uint16_t from;
    Step step;
    std::uint16_t to;
  };
  // Down from 1030, 80 and 5 all end at 1024, since the floor holds for each step down, while 80
  // stepped up gives 90 and stays below it.
  for (const auto& c :
       {PortCase{1030, Step::Down, 1024}, PortCase{80, Step::Down, 1024},
        PortCase{5, Step::Down, 1024}, PortCase{80, Step::Up, 90}, PortCase{65530, Step::Up, 65535},
        PortCase{65535, Step::Up, 65535}, PortCase{18554, Step::Up, 18564}}) {
    EXPECT_EQ(step_port(c.from, c.step), c.to) << c.from;
  }
  struct ModeCase {
    const char* from;
    const char* to;
  };
  // Matching is exact, so "WIFI" counts as unknown text and gives "wifi", as the empty string
  // does.
  for (const auto& c : {ModeCase{"wifi", "usb"}, ModeCase{"usb", "web"}, ModeCase{"web", "wifi"},
                        ModeCase{"WIFI", "wifi"}, ModeCase{"", "wifi"}}) {
    EXPECT_EQ(next_mode(c.from), c.to) << c.from;
  }
}

// Edits against the settings machinery of a server that is not serving: the
// live record, the plugin host and the files in a private configuration folder.
class EditsTest : public ::testing::Test {
 protected:
  EditsTest() {
    term::use_utf8_characters();
    sonvex_core::session::RuntimeControls controls;
    controls.plugin_host = sonvex_core::plugins::PluginHost::create(
        {}, std::make_shared<sonvex_core::plugins::NullFrontendServices>());
    controls.dsp_settings = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
    controls.monitoring = std::make_shared<std::atomic<bool>>(false);
    // The controls are attached once their settings and monitoring members are filled in, and
    // app.server then receives the same shared objects. An edit made through app is therefore
    // visible to live().
    controls.plugin_host->attach_controls(controls);
    app.server = controls;
    app.lang = "en";
    app.aec_available = true;
    // The tests write and remove files in this folder directly, so it has to exist before the
    // first edit.
    fs::create_directories(config_.dir());
  }
  fs::path file(const char* name) const { return config_.dir() / name; }
  std::string read(const char* name) const {
    std::ifstream in(file(name));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  sonvex_audio::dsp::AudioDspSettings live() const {
    // The copy is made under the record's shared lock, so it is one consistent state and can be
    // compared after the lock is gone.
    std::shared_lock lock(app.server->dsp_settings->mutex);
    return app.server->dsp_settings->value;
  }

  // Declared before app, so the folder is set up first and outlives the app that saves into it.
  sonvex_core::testing::ScopedConfigDir config_;
  TuiApp app;
};

TEST_F(EditsTest, AudioEditsApplyTheWholeCopy) {
  struct Case {
    const char* name;
    // Index into kAudioRows: 0 is the gain, 2 the noise reduction switch and 6 the output buffer.
    std::size_t row;
    enum { Enter, Plus, Minus } action;
    float gain_db;
    std::uint32_t buffer_ms;
    bool ns;
  };
  // Each case starts from the one before.
  const Case cases[] = {
      {"gain up", 0, Case::Plus, 1.0f, 300, false},
      {"enter on gain changes nothing", 0, Case::Enter, 1.0f, 300, false},
      {"noise reduction", 2, Case::Enter, 1.0f, 300, true},
      {"plus on a switch", 2, Case::Plus, 1.0f, 300, true},
      {"buffer up", 6, Case::Plus, 1.0f, 400, true},
      {"buffer down", 6, Case::Minus, 1.0f, 300, true},
      {"gain down", 0, Case::Minus, 0.0f, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the old file gone, finding one afterwards proves that this very case saved, including
    // the two cases that change no value.
    fs::remove(file("settings.json"));
    app.audio_item = c.row;
    if (c.action == Case::Enter) toggle_audio_item(app, c.row);
    if (c.action == Case::Plus) step_audio_item(app, Step::Up);
    if (c.action == Case::Minus) step_audio_item(app, Step::Down);
    EXPECT_EQ(app.dsp.gain_db, c.gain_db);
    EXPECT_EQ(app.dsp.output_buffer_ms, c.buffer_ms);
    EXPECT_EQ(app.dsp.ns_enabled, c.ns);
    // The working copy and the server's record must agree after each edit, not just in the member
    // that was edited.
    EXPECT_EQ(live(), app.dsp);
    EXPECT_TRUE(fs::exists(file("settings.json")));
  }
  // The last case brought the gain from 1 back to 0, and the file holds it as a decimal number
  // under the key "gain".
  EXPECT_NE(read("settings.json").find("\"gain\": 0.0"), std::string::npos)
      << read("settings.json");
  // The one line is the start line of a new TuiApp, so none of the edits logged an error.
  EXPECT_EQ(app.logs.size(), 1u);
}

TEST_F(EditsTest, SwitchesFlipAndUnavailableEchoCancellationStays) {
  // Rows 1 to 5 are the five switches, all off at the start, so one toggle each turns them on.
  for (std::size_t row = 1; row <= 5; ++row) toggle_audio_item(app, row);
  EXPECT_TRUE(app.dsp.aec_enabled && app.dsp.ns_enabled && app.dsp.dereverb_enabled &&
              app.dsp.agc_enabled && app.dsp.vad_enabled);
  app.aec_available = false;
  fs::remove(file("settings.json"));
  // Echo cancellation is on at this point. Without support the toggle must leave it on, not force
  // it off.
  toggle_audio_item(app, 1);
  EXPECT_TRUE(app.dsp.aec_enabled);
  EXPECT_TRUE(fs::exists(file("settings.json")));  // applied all the same
}

TEST_F(EditsTest, ChainMovesApplyOnlyWhenAnEntryMoved) {
  // The selection starts at 0 on "AEC". Moving it down swaps it with "NoiseReduction", and the
  // selection follows it to 1.
  move_chain_entry(app, Step::Down);
  EXPECT_EQ(app.chain_selected, 1u);
  EXPECT_EQ(app.dsp.processing_chain,
            (std::vector<std::string>{"NoiseReduction", "AEC", "Dereverb", "Equalizer", "Amplifier",
                                      "AGC", "VAD"}));
  EXPECT_EQ(live().processing_chain, app.dsp.processing_chain);
  move_chain_entry(app, Step::Up);
  EXPECT_EQ(app.chain_selected, 0u);
  EXPECT_EQ(app.dsp.processing_chain.front(), "AEC");
  // From here on no move is possible: up from the first entry, down from the last of seven, and
  // both ways in a chain of one. The file must stay absent, since a move that changes nothing does
  // not apply.
  fs::remove(file("settings.json"));
  move_chain_entry(app, Step::Up);
  app.chain_selected = 6;
  move_chain_entry(app, Step::Down);
  app.dsp.processing_chain = {"AEC"};
  app.chain_selected = 0;
  move_chain_entry(app, Step::Up);
  move_chain_entry(app, Step::Down);
  EXPECT_FALSE(fs::exists(file("settings.json")));
}

TEST_F(EditsTest, ARefusedApplyIsLoggedAndTheScreenShowsWhatStaysInForce) {
  // A directory in the file's place makes the save fail without any special hook in the code under
  // test.
  fs::create_directories(file("settings.json"));
  app.audio_item = 0;
  step_audio_item(app, Step::Up);
  // The step to 1 dB reached neither the server nor the screen: both still show 0.
  EXPECT_EQ(live().gain_db, 0.0f);
  EXPECT_EQ(app.dsp.gain_db, 0.0f);
  EXPECT_TRUE(app.last_log.starts_with("[err] Failed to persist settings: ")) << app.last_log;
  EXPECT_TRUE(app.dsp_error.starts_with("Failed to persist settings: ")) << app.dsp_error;
  // A refused chain move leaves the stage and the selection where they were.
  app.chain_selected = 2;
  move_chain_entry(app, Step::Down);
  EXPECT_EQ(app.chain_selected, 2u);
  EXPECT_EQ(app.dsp.processing_chain, live().processing_chain);
  // The next edit that takes clears the reason.
  fs::remove(file("settings.json"));
  step_audio_item(app, Step::Up);
  EXPECT_EQ(app.dsp.gain_db, 1.0f);
  EXPECT_TRUE(app.dsp_error.empty());
}

TEST_F(EditsTest, AnEditKeepsWhatAnotherProgramSavedMeanwhile) {
  app.dsp = live();
  // Changes the file behind the server's back: the live record and the working copy still hold the
  // old gain while the file says 9.
  ASSERT_TRUE(sonvex_core::config::update_dsp_settings_file([](auto& s) {
    s.gain_db = 9.0f;
    return std::expected<void, std::string>();
  }));
  app.chain_selected = 0;
  // The edit concerns only the chain, so its save must not carry the outdated gain into the file.
  // The merged result then replaces both the live record and the working copy.
  move_chain_entry(app, Step::Down);
  const auto stored = sonvex_core::config::load_dsp_settings();
  EXPECT_EQ(stored.gain_db, 9.0f);
  EXPECT_EQ(stored.processing_chain[1], "AEC");
  EXPECT_EQ(live(), stored) << "what the file holds is what plays";
  EXPECT_EQ(app.dsp, stored);
}

TEST_F(EditsTest, ConnectionEditsSaveServerJson) {
  app.prefs = {};
  app.mode = "wifi";
  app.port = 18554;
  // The server runs on 18554 while the preferences say 8554, so the port row shows a pending
  // change before any edit.
  app.in_force = prefs_in_force(app.prefs, app.mode, app.port);
  EXPECT_FALSE(applies_at_next_start(app, 0));
  EXPECT_TRUE(applies_at_next_start(app, 1));  // server.json's 8554 is not what runs
  edit_connection_field(app, 0);
  EXPECT_EQ(app.prefs.mode, "usb");
  // What the server serves stays on screen; the edit waits for the next start.
  EXPECT_EQ(app.mode, "wifi");
  EXPECT_EQ(app.port, 18554);
  EXPECT_TRUE(applies_at_next_start(app, 0));
  EXPECT_EQ(sonvex_core::config::load_server_prefs().mode, "usb");

  app.conn_field = 1;
  step_connection_port(app, Step::Up);
  EXPECT_EQ(app.prefs.port, 8564);
  EXPECT_EQ(app.port, 18554);
  app.conn_field = 2;
  EXPECT_FALSE(applies_at_next_start(app, 2));
  step_connection_port(app, Step::Down);
  // The default web port is 8443, and one step down gives 8433. In WiFi mode the web port in force
  // is the saved one, so this row starts without a pending change.
  EXPECT_EQ(app.prefs.web_port, 8433);
  EXPECT_TRUE(applies_at_next_start(app, 2));
  step_connection_port(app, Step::Up);
  EXPECT_FALSE(applies_at_next_start(app, 2));  // back to the value in force
  step_connection_port(app, Step::Down);

  // Bind: Auto with an empty address -> Manual 0.0.0.0; back to Auto keeps it.
  app.prefs.bind_address.clear();
  edit_connection_field(app, 3);
  EXPECT_FALSE(app.prefs.auto_bind);
  EXPECT_EQ(app.prefs.bind_address, "0.0.0.0");
  EXPECT_TRUE(applies_at_next_start(app, 3));
  edit_connection_field(app, 3);
  EXPECT_TRUE(app.prefs.auto_bind);
  // The address now differs from the one in force, but with Auto on again it has no effect and
  // does not count.
  EXPECT_FALSE(applies_at_next_start(app, 3));
  EXPECT_EQ(app.prefs.bind_address, "0.0.0.0");
  // Another program sets the address meanwhile: the next edit keeps it and shows it.
  ASSERT_TRUE(sonvex_core::config::update_server_prefs([](auto& p) {
    p.bind_address = "10.1.2.3";
    return std::expected<void, std::string>();
  }));
  // This edit changes only the bind switch, since the shown address is not empty. The save
  // therefore leaves the address in the file alone and brings it onto the screen.
  edit_connection_field(app, 3);
  EXPECT_FALSE(app.prefs.auto_bind);
  EXPECT_EQ(app.prefs.bind_address, "10.1.2.3");
  EXPECT_EQ(sonvex_core::config::load_server_prefs(), app.prefs);
  edit_connection_field(app, 3);

  // Rows without an Enter edit save nothing.
  fs::remove(file("server.json"));
  edit_connection_field(app, 1);
  edit_connection_field(app, 4);
  app.conn_field = 0;
  step_connection_port(app, Step::Up);
  EXPECT_FALSE(fs::exists(file("server.json")));
  EXPECT_EQ(app.logs.size(), 1u);
}

TEST_F(EditsTest, AnInvalidOriginFailsEverySaveAndTheShownValueGoesBack) {
  // The path "/x" keeps this entry from being a canonical origin. Loading accepts the file, but a
  // save is refused whichever member was edited.
  const std::string stored = R"({"webAllowedOrigins":["https://a.test/x"]})";
  std::ofstream(file("server.json")) << stored;
  app.prefs = sonvex_core::config::load_server_prefs();
  const auto loaded = app.prefs;
  edit_connection_field(app, 0);
  EXPECT_EQ(app.prefs.mode, "wifi");
  EXPECT_TRUE(app.last_log.starts_with(
      "[err] invalid webAllowedOrigins entry 'https://a.test/x': expected a canonical HTTP(S) "
      "origin"))
      << app.last_log;
  EXPECT_TRUE(app.prefs_error.starts_with("invalid webAllowedOrigins entry")) << app.prefs_error;
  app.conn_field = 1;
  step_connection_port(app, Step::Up);
  edit_connection_field(app, 3);
  // After a refused mode, port and bind edit the preferences equal the loaded ones, and the file
  // still has its exact old text.
  EXPECT_EQ(app.prefs, loaded);
  EXPECT_EQ(read("server.json"), stored);
}

}  // namespace
}  // namespace sonvex_tui::tui
