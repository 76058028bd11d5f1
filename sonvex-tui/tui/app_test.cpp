/*
 * Feeds events, keys and mouse reports straight into a TuiApp value and checks its fields
 * afterwards; no screen is drawn. Session and audio news goes through apply_event, input through
 * handle_key and handle_mouse, and the fields they share are read back directly. Within a test the
 * steps build on one another, so a later figure often depends on the selection or scroll position
 * left by an earlier one. The language test stands apart: it replaces the environment with a map
 * and touches no app.
 */
#include "sonvex-tui/tui/app.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::tui {
namespace {

using term::Key;
using term::KeyCode;
using term::Mouse;

// GoogleTest builds a new fixture for each test, so none sees another's tab, log or settings.
// English is fixed here because the column checks depend on label widths.
class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { term::use_utf8_characters(); }
  TuiApp app = [] {
    TuiApp a;
    a.lang = "en";
    return a;
  }();
};

sonvex_core::session::AudioMetrics latency(std::int64_t ms) {
  sonvex_core::session::AudioMetrics metrics;
  metrics.latency_ms = ms;
  return metrics;
}

// One app takes all the cases in turn. Connected has to come before Level: without a device a
// level is ignored, as the end of this test shows, and the 250 below would be lost.
TEST_F(AppTest, EventsChangeTheStateAndWriteTheirLines) {
  using sonvex_audio::dsp::AecStatusReason;
  struct Case {
    TuiEvent event;
    const char* line;  // nullptr: none
  };
  std::vector<Case> cases;
  cases.push_back({tui_event::Connected{{"Pixel", "10.0.0.2", 3, {}}}, "[ok] connected: Pixel"});
  cases.push_back({tui_event::Muted{true}, "[inf] muted: true"});
  cases.push_back({tui_event::WebClients{2}, "[inf] web clients: 2"});
  cases.push_back({tui_event::InstallProgress{"step"}, "[inf] install: step"});
  cases.push_back({tui_event::UdpWarning{}, "[warn] UDP audio stalled"});
  cases.push_back({tui_event::ServerStopped{}, "[err] server stopped"});
  cases.push_back({tui_event::Aec{{true, true, std::nullopt}}, "[ok] AEC enabled"});
  cases.push_back({tui_event::Aec{{false, false, AecStatusReason::ReferenceLost}},
                   "[warn] AEC disabled: reference_lost"});
  cases.push_back({tui_event::Aec{{false, false, std::nullopt}}, nullptr});
  // The level is kept raw as 250 but enters its history as 100; the latency of -5 in the next case
  // enters as 0.
  cases.push_back({tui_event::Level{250}, nullptr});
  cases.push_back({tui_event::Metrics{latency(-5)}, nullptr});
  cases.push_back({tui_event::Spectrum{{}, std::vector<float>(63, 1.0f)}, nullptr});
  cases.push_back({tui_event::Spectrum{{}, std::vector<float>(128, 0.5f)}, nullptr});
  cases.push_back({tui_event::Log{"[inf] raw line"}, "[inf] raw line"});
  for (auto& c : cases) {
    // An unchanged count proves that no line was written only while the log is below its 500
    // lines; a full log would keep its size even after a new one.
    const auto before = app.logs.size();
    apply_event(app, std::move(c.event));
    if (c.line) {
      EXPECT_EQ(app.logs.back(), c.line);
      EXPECT_EQ(app.last_log, c.line);
    } else {
      EXPECT_EQ(app.logs.size(), before);
    }
  }
  EXPECT_TRUE(app.device);
  EXPECT_TRUE(app.muted);
  EXPECT_EQ(app.web_clients, 2u);
  EXPECT_FALSE(app.aec_available);
  EXPECT_EQ(app.level, 250u);
  EXPECT_EQ(app.level_history.back(), 100u);
  EXPECT_EQ(app.latency_history.back(), 0u);
  EXPECT_TRUE(app.metrics);
  EXPECT_EQ(app.spectrum.size(), 128u);

  // The phone leaves: its session's figures go with it, and a level the audio
  // thread still finishes afterwards does not bring them back.
  apply_event(app, tui_event::Disconnected{});
  EXPECT_EQ(app.last_log, "[warn] mic disconnected");
  EXPECT_FALSE(app.device);
  EXPECT_FALSE(app.metrics);
  EXPECT_EQ(app.level, 0u);
  EXPECT_EQ(app.level_history.back(), 0u);
  // The level history restarts with a single 0, while the latency history ends up empty and the
  // spectrum returns to kSpectrumBands zeros rather than to no values.
  EXPECT_EQ(app.level_history, std::deque<std::uint64_t>{0}) << "no bars of the last session";
  EXPECT_TRUE(app.latency_history.empty());
  EXPECT_EQ(app.spectrum, std::vector<float>(kSpectrumBands, 0.0f)) << "no tone of the last phone";
  apply_event(app, tui_event::Level{40});
  EXPECT_EQ(app.level, 0u);
  EXPECT_EQ(app.level_history.back(), 0u);
}

TEST_F(AppTest, LogsStartWithOneLineAndKeepTheNewest500) {
  EXPECT_EQ(app.logs, std::deque<std::string>{"[inf] tui started"});
  EXPECT_TRUE(app.last_log.empty());
  // With the opening line this makes 501, so exactly one is dropped from the front and "[inf] 0"
  // becomes the oldest.
  for (int i = 0; i < 500; ++i) push_log_line(app, "[inf] " + std::to_string(i));
  EXPECT_EQ(app.logs.size(), 500u);
  EXPECT_EQ(app.logs.front(), "[inf] 0");
  EXPECT_EQ(app.last_log, "[inf] 499");
}

TEST_F(AppTest, HistoriesKeepTheirBounds) {
  apply_event(app, tui_event::Connected{{"Pixel", "10.0.0.2", 3, {}}});
  for (int i = 0; i < 300; ++i) apply_event(app, tui_event::Level{static_cast<std::uint32_t>(i)});
  for (int i = 0; i < 200; ++i) apply_event(app, tui_event::Metrics{latency(i)});
  EXPECT_EQ(app.level_history.size(), 240u);
  // Of the levels 0 to 299 the newest 240 are 60 to 299, so the front is 60, still below the clip
  // at 100. Latencies 0 to 199 with 120 kept leave 80 in front.
  EXPECT_EQ(app.level_history.front(), 60u);
  EXPECT_EQ(app.latency_history.size(), 120u);
  EXPECT_EQ(app.latency_history.front(), 80u);
}

TEST_F(AppTest, KeysSwitchTabsScrollLogsAndQuit) {
  EXPECT_EQ(handle_key(app, {KeyCode::Left}), InputOutcome::Continue);
  EXPECT_EQ(app.tab, kLogs);
  EXPECT_EQ(handle_key(app, {KeyCode::Right}), InputOutcome::Continue);
  EXPECT_EQ(app.tab, kDashboard);
  (void)handle_key(app, {KeyCode::Tab});
  EXPECT_EQ(app.tab, kAudio);
  (void)handle_key(app, {KeyCode::BackTab});
  (void)handle_key(app, {KeyCode::BackTab});
  EXPECT_EQ(app.tab, kLogs);
  (void)handle_key(app, {KeyCode::Down});
  EXPECT_EQ(app.log_scroll, 0u);
  // The largest value checks that scrolling up saturates: adding to it would wrap an unsigned
  // number to a small one and jump back to the newest lines.
  app.log_scroll = std::numeric_limits<std::uint64_t>::max();
  (void)handle_key(app, {KeyCode::Up});
  EXPECT_EQ(app.log_scroll, std::numeric_limits<std::uint64_t>::max());
  (void)handle_key(app, {KeyCode::PageUp});
  EXPECT_EQ(app.log_scroll, std::numeric_limits<std::uint64_t>::max());
  // A page is the lines the tab showed, less one kept in sight.
  app.log_scroll = 0;
  // Ten visible lines make a step of 9: two pages up give 18, one down 9, and further ones stop at
  // 0.
  app.log_page = 10;
  (void)handle_key(app, {KeyCode::PageUp});
  (void)handle_key(app, {KeyCode::PageUp});
  EXPECT_EQ(app.log_scroll, 18u);
  (void)handle_key(app, {KeyCode::PageDown});
  EXPECT_EQ(app.log_scroll, 9u);
  (void)handle_key(app, {KeyCode::PageDown});
  (void)handle_key(app, {KeyCode::PageDown});
  EXPECT_EQ(app.log_scroll, 0u);
  // A bare c must not quit, but it does with the first modifier flag set; q quits alone, with the
  // second flag, and as a shifted Q.
  EXPECT_EQ(handle_key(app, {KeyCode::Char, U'c'}), InputOutcome::Continue);
  for (Key quit :
       {Key{KeyCode::Char, U'q'}, Key{KeyCode::Char, U'Q', false, false, true},
        Key{KeyCode::Char, U'q', false, true}, Key{KeyCode::Char, U'c', true}, Key{KeyCode::Esc}}) {
    EXPECT_EQ(handle_key(app, quit), InputOutcome::Quit);
  }
}

TEST_F(AppTest, TabBarHitTestUsesDisplayColumns) {
  app.lang = "zh";  // 仪表盘 is 6 columns wide: tab 0 covers 0..7, tab 1 starts at 11
  EXPECT_EQ(tab_at_column(app, 0), 0u);
  EXPECT_EQ(tab_at_column(app, 7), 0u);
  EXPECT_EQ(tab_at_column(app, 8), std::nullopt);
  EXPECT_EQ(tab_at_column(app, 11), 1u);
  app.lang = "en";  // " Dashboard  │  Audio  │  Chain  │  Connection  │  Logs"
  // Each label has a padding column on both sides, with three columns between tabs, so the English
  // tabs start at 0, 14, 24, 34 and 49. Logs covers 49 to 54; column 56 lies past it.
  EXPECT_EQ(tab_at_column(app, 50), 4u);
  EXPECT_EQ(tab_at_column(app, 56), std::nullopt);
}

TEST_F(AppTest, MouseSelectsTabsAndWheelsTheLog) {
  handle_mouse(app, {Mouse::Kind::LeftPress, 50, 1}, {120, 40});
  EXPECT_EQ(app.tab, kLogs);
  // The wheel up shows older lines, down newer ones, three at a time.
  handle_mouse(app, {Mouse::Kind::WheelUp, 5, 5}, {120, 40});
  EXPECT_EQ(app.log_scroll, 3u);
  handle_mouse(app, {Mouse::Kind::WheelUp, 5, 5}, {120, 40});
  EXPECT_EQ(app.log_scroll, 6u);
  handle_mouse(app, {Mouse::Kind::WheelDown, 5, 5}, {120, 40});
  EXPECT_EQ(app.log_scroll, 3u);
  handle_mouse(app, {Mouse::Kind::WheelDown, 5, 5}, {120, 40});
  handle_mouse(app, {Mouse::Kind::WheelDown, 5, 5}, {120, 40});
  EXPECT_EQ(app.log_scroll, 0u);
  handle_mouse(app, {Mouse::Kind::LeftRelease, 1, 0}, {120, 40});  // the header row
  EXPECT_EQ(app.tab, kLogs);
  handle_mouse(app, {Mouse::Kind::LeftRelease, 1, 1}, {120, 40});
  EXPECT_EQ(app.tab, kDashboard);
}

TEST_F(AppTest, KeysInTheSettingsTabs) {
  sonvex_core::testing::ScopedConfigDir config;
  const Key up{KeyCode::Up}, down{KeyCode::Down}, enter{KeyCode::Enter};
  app.tab = kAudio;
  // Eight steps over seven rows: the selection stops at 6 and does not wrap, unlike the tabs. The
  // same holds upwards at 0.
  for (int i = 0; i < 8; ++i) (void)handle_key(app, down);
  EXPECT_EQ(app.audio_item, 6u);
  for (char32_t c : {U'+', U'='}) (void)handle_key(app, {KeyCode::Char, c});
  EXPECT_EQ(app.dsp.output_buffer_ms, 500u);
  for (int i = 0; i < 8; ++i) (void)handle_key(app, up);
  EXPECT_EQ(app.audio_item, 0u);
  for (char32_t c : {U'-', U'_', U'-'}) (void)handle_key(app, {KeyCode::Char, c});
  EXPECT_EQ(app.dsp.gain_db, -3.0f);
  (void)handle_key(app, down);
  (void)handle_key(app, down);
  (void)handle_key(app, enter);
  EXPECT_TRUE(app.dsp.ns_enabled);

  app.tab = kChain;
  const auto chain = app.dsp.processing_chain;
  // A fatal check, since the lines below index both chains up to 3 and would read past the end of
  // a shorter one.
  ASSERT_EQ(chain.size(), 7u);
  (void)handle_key(app, up);  // the arrows only select
  EXPECT_EQ(app.chain_selected, 0u);
  for (int i = 0; i < 9; ++i) (void)handle_key(app, down);
  EXPECT_EQ(app.chain_selected, 6u);
  for (int i = 0; i < 4; ++i) (void)handle_key(app, up);
  EXPECT_EQ(app.chain_selected, 2u);
  EXPECT_EQ(app.dsp.processing_chain, chain);
  // "+", "=" and Shift+Up move the selected stage towards the front; "-", "_"
  // and Shift+Down towards the end; the selection goes with it.
  const Key shift_up{KeyCode::Up, 0, false, false, true};
  const Key shift_down{KeyCode::Down, 0, false, false, true};
  (void)handle_key(app, {KeyCode::Char, U'+'});
  EXPECT_EQ(app.chain_selected, 1u);
  EXPECT_EQ(app.dsp.processing_chain[1], chain[2]);
  (void)handle_key(app, shift_up);
  EXPECT_EQ(app.chain_selected, 0u);
  EXPECT_EQ(app.dsp.processing_chain[0], chain[2]);
  (void)handle_key(app, {KeyCode::Char, U'='});  // already first
  EXPECT_EQ(app.dsp.processing_chain[0], chain[2]);
  // The stage taken to the front now moves back three places, 0 to 3. The ones it passes shift
  // forward by one each, which puts the original first stage at index 0 again.
  for (const Key& k : {Key{KeyCode::Char, U'-'}, Key{KeyCode::Char, U'_'}, shift_down}) {
    (void)handle_key(app, k);
  }
  EXPECT_EQ(app.chain_selected, 3u);
  EXPECT_EQ(app.dsp.processing_chain[3], chain[2]);
  EXPECT_EQ(app.dsp.processing_chain[0], chain[0]);
  app.chain_selected = 0;
  app.dsp.processing_chain = chain;

  app.tab = kConnection;
  // Five fields: six steps stop at 4, three back reach the port at 1, and one more reaches the
  // mode at 0.
  for (int i = 0; i < 6; ++i) (void)handle_key(app, down);
  EXPECT_EQ(app.conn_field, 4u);
  (void)handle_key(app, up);
  (void)handle_key(app, up);
  (void)handle_key(app, up);
  (void)handle_key(app, {KeyCode::Char, U'+'});
  EXPECT_EQ(app.prefs.port, 8564u);
  EXPECT_EQ(app.port, 0u);  // the port served on, not the one saved
  (void)handle_key(app, up);
  (void)handle_key(app, enter);
  EXPECT_EQ(app.prefs.mode, "usb");

  app.tab = kDashboard;
  const auto before = app.dsp;
  for (const Key& k : {up, down, enter, Key{KeyCode::Char, U'+'}}) (void)handle_key(app, k);
  EXPECT_EQ(app.dsp, before);
}

TEST_F(AppTest, MouseRowsOfTheSettingsTabs) {
  sonvex_core::testing::ScopedConfigDir config;
  // The first entry is on row 3, so entry = row - 3: row 6 is the audio entry 3, row 8 the chain
  // entry 5.
  const term::Size size{120, 40};  // the body's border rows are 2 and 38
  auto click = [&](Mouse::Kind kind, std::uint16_t row) {
    handle_mouse(app, {kind, 10, row}, size);
  };
  app.tab = kAudio;
  click(Mouse::Kind::LeftPress, 6);  // a press only selects
  EXPECT_EQ(app.audio_item, 3u);
  EXPECT_FALSE(app.dsp.dereverb_enabled);
  click(Mouse::Kind::LeftRelease, 6);
  EXPECT_TRUE(app.dsp.dereverb_enabled);
  const auto before = app.dsp;
  // The top border, the row just below the seven entries (10 - 3 = 7), an empty row, the bottom
  // border and the row under the body: none selects or toggles.
  for (std::uint16_t row : {2, 10, 30, 38, 39}) {
    click(Mouse::Kind::LeftPress, row);
    click(Mouse::Kind::LeftRelease, row);
  }
  EXPECT_EQ(app.audio_item, 3u);
  EXPECT_EQ(app.dsp, before);
  for (int i = 0; i < 5; ++i) click(Mouse::Kind::WheelDown, 5);
  EXPECT_EQ(app.audio_item, 6u);
  EXPECT_EQ(app.dsp, before);

  app.tab = kChain;
  click(Mouse::Kind::LeftRelease, 8);
  EXPECT_EQ(app.chain_selected, 5u);
  for (int i = 0; i < 3; ++i) click(Mouse::Kind::WheelDown, 5);
  EXPECT_EQ(app.chain_selected, 6u);
  click(Mouse::Kind::WheelUp, 5);
  EXPECT_EQ(app.chain_selected, 5u);
  EXPECT_EQ(app.dsp, before);           // the wheel and clicks never move an entry
  click(Mouse::Kind::LeftRelease, 10);  // below the seven entries
  EXPECT_EQ(app.chain_selected, 5u);

  app.tab = kConnection;
  // Selecting and changing are separate here too: the mode goes from wifi to usb on the release,
  // not on the press.
  click(Mouse::Kind::LeftPress, 3);
  EXPECT_EQ(app.prefs.mode, "wifi");
  click(Mouse::Kind::LeftRelease, 3);
  EXPECT_EQ(app.prefs.mode, "usb");
  click(Mouse::Kind::LeftRelease, 8);  // row 5, the empty one
  EXPECT_EQ(app.conn_field, 0u);
  click(Mouse::Kind::WheelDown, 5);
  EXPECT_EQ(app.conn_field, 1u);
}

TEST_F(AppTest, LogLineStyle) {
  struct Case {
    const char* line;
    std::optional<LogLineStyle> want;
  };
  // A style needs a known tag at the very start with white space after it, so "[info]" and a tag
  // further in give none. White space before the text is dropped, the ideographic space U+3000
  // included; trailing space stays.
  for (const auto& [line, want] : {
           Case{"[inf] tui started", LogLineStyle{"[inf]", "tui started"}},
           Case{"[ok]\u3000 x ", LogLineStyle{"[ok]", "x "}},
           Case{"[warn]", std::nullopt},
           Case{"[err] ", LogLineStyle{"[err]", ""}},
           Case{"[info] x", std::nullopt},
           Case{"x [ok] y", std::nullopt},
       }) {
    EXPECT_EQ(log_line_style(line), want) << line;
  }
}

std::map<std::string, std::string> env_values;
std::optional<std::string> fake_env(const char* name) {
  auto it = env_values.find(name);
  if (it == env_values.end()) return std::nullopt;
  return it->second;
}

TEST_F(AppTest, LanguageFromUiJsonElseFromTheEnvironment) {
  struct Case {
    const char* configured;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // A configured name that is supported wins. "system" and names not recognised, such as "EN" in
  // capitals, fall to the environment in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE
  // may list several: "de:en_GB:ca" skips the unsupported de and gives en. When nothing there is
  // supported the answer is zh.
  for (const auto& c : {
           Case{"en", {{"LANG", "zh_CN.UTF-8"}}, "en"},
           Case{"zh-hk", {}, "zh-hk"},
           Case{"system", {{"LANG", "zh_TW.UTF-8"}}, "zh-tw"},
           Case{"system", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
           Case{"", {{"LANG", "zh-Hant"}}, "zh-tw"},
           Case{"system", {{"LANG", "C"}, {"LANGUAGE", "ca_ES"}}, "cat"},
           Case{"system", {{"LANG", "de_DE"}}, "zh"},
           Case{"EN", {{"LANG", "en_US.UTF-8"}}, "en"},
           Case{"EN", {{"LANG", "fr_FR"}, {"LC_ALL", "ca"}}, "cat"},
           Case{"system", {{"LANG", "\xff\xfe"}, {"LANGUAGE", "en"}}, "en"},
           Case{"system", {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}, "en"},
           Case{"system", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ca_ES"}}, "cat"},
           Case{"system", {{"LC_ALL", "en_GB"}, {"LC_MESSAGES", "zh_TW"}}, "en"},
           Case{"system", {{"LANGUAGE", "de:en_GB:ca"}, {"LC_ALL", "zh_CN"}}, "en"},
           Case{"system", {{"LANGUAGE", ""}, {"LANG", "en_US"}}, "en"},
           Case{"system", {}, "zh"},
       }) {
    // Replaces the whole map, so no variable of the previous case lingers.
    env_values = c.env;
    EXPECT_EQ(choose_language(c.configured, fake_env), c.want) << c.configured;
  }
}

}  // namespace
}  // namespace sonvex_tui::tui
