/*
 * Checks the rows of the three tabs in two ways: as whole frames drawn by draw_ui, which cover the
 * panel, the marker and the padding, and as the row functions' own spans, which cover text and
 * style apart from the layout. The fixture holds one English state that the tests change field by
 * field between calls; rows are rebuilt on each call, so a change shows at once.
 */
#include "sonvex-tui/tui/tabs.hpp"

#include <gtest/gtest.h>

#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

// Joins the spans without their styles, so a row's text can be compared as one string.
std::string text_of_line(const term::Line& line) {
  std::string out;
  for (const auto& span : line) out += span.text;
  return out;
}

std::string cells(int full, int empty) {
  std::string out;
  for (int i = 0; i < full; ++i) out += "█";
  for (int i = 0; i < empty; ++i) out += "░";
  return out;
}

class TabsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { term::use_utf8_characters(); }
  TabsTest() { app.lang = "en"; }
  // Draws a full screen of the given size and cuts the blanks at the end of each row, so expected
  // texts need not depend on the padding.
  std::vector<std::string> frame_rows(std::uint16_t w, std::uint16_t h) {
    term::Buffer b(w, h);
    draw_ui(app, b);
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < h; ++y) {
      auto text = b.row_text(y);
      // For a row of blanks only, the search gives npos; adding 1 wraps to 0 and the row becomes
      // an empty string.
      rows.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
    }
    return rows;
  }
  TuiApp app;
};

// Widths 40 to 42 all give the minimum of 8 cells, since 42 - 34 is the first to reach it unaided,
// and 58 is the first with the full 24. The buffer cases start from 100, not 0: 650 is the middle
// of 100..1200, and 400 covers 6.5 cells, which rounds up to 7.
TEST_F(TabsTest, GaugeWidthsAndFill) {
  struct Case {
    const char* name;
    std::uint16_t width;
    double value, low, high;
    std::string bar;
  };
  const Case cases[] = {
      {"too narrow", 39, 0, -50, 50, ""},
      {"40", 40, 0, -50, 50, " [" + cells(4, 4) + "]"},
      {"41", 41, 0, -50, 50, " [" + cells(4, 4) + "]"},
      {"42", 42, 0, -50, 50, " [" + cells(4, 4) + "]"},
      {"58", 58, 0, -50, 50, " [" + cells(12, 12) + "]"},
      {"wide", 200, 0, -50, 50, " [" + cells(12, 12) + "]"},
      {"gain -50", 120, -50, -50, 50, " [" + cells(0, 24) + "]"},
      {"gain 50", 120, 50, -50, 50, " [" + cells(24, 0) + "]"},
      {"beyond the range", 120, 80, -50, 50, " [" + cells(24, 0) + "]"},
      {"buffer 650", 120, 650, 100, 1200, " [" + cells(12, 12) + "]"},
      {"buffer 400", 120, 400, 100, 1200, " [" + cells(7, 17) + "]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_bar(c.width, c.value, c.low, c.high), c.bar) << c.name;
}

TEST_F(TabsTest, AudioRows) {
  app.tab = kAudio;
  auto rows = frame_rows(120, 40);
  EXPECT_TRUE(rows[2].starts_with("┌ Audio params (Enter toggle, -/+ adjust gain & buffer) ─"));
  // The row is cut after the bar's closing bracket, which leaves out the padding and the panel's
  // right border.
  EXPECT_EQ(rows[3].substr(0, rows[3].rfind(']') + 1), "│> Gain  0.0 dB [" + cells(12, 12) + "]");
  // Three blanks before "off": two from the spacer and one from the badge's own text.
  EXPECT_TRUE(rows[5].starts_with("│  Noise reduction   off")) << rows[5];
  // 300 in 100..1200 covers 4.36 of 24 cells, so five are filled.
  EXPECT_TRUE(rows[9].starts_with("│  Output buffer  300 ms [" + cells(5, 19) + "]  ")) << rows[9];
  // Narrower than 40 columns: no gauge at all.
  auto narrow = audio_rows(app, 39);
  // Rows taken directly have no border and no ">" marker; the list adds those when it is drawn.
  EXPECT_EQ(text_of_line(narrow[0]), " Gain  0.0 dB");
  app.dsp.gain_db = -3.0f;
  EXPECT_EQ(text_of_line(audio_rows(app, 39)[0]), " Gain  -3.0 dB");
}

// The badge is on only if the feature is both available and enabled. Row 1 is echo cancellation,
// and the badge is its last span; comparing the whole span checks the style along with the text.
TEST_F(TabsTest, EchoCancellationShowsOnOnlyWhenAvailable) {
  struct Case {
    bool available, enabled, on;
  };
  for (const auto& c :
       {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    app.aec_available = c.available;
    app.dsp.aec_enabled = c.enabled;
    const auto badge_span = audio_rows(app, 120)[1].back();
    EXPECT_EQ(badge_span, switch_badge(app, c.on));
  }
  EXPECT_EQ(switch_badge(app, true), (term::Span{" on ", badge(app.palette.primary)}));
  EXPECT_EQ(switch_badge(app, false), (term::Span{" off ", quiet_badge(app)}));
}

// Besides the known stages this covers near misses: a plugin prefix with no name after it,
// "Plugins" without the colon, and a stage name in the wrong case.
TEST_F(TabsTest, ChainLabels) {
  struct Case {
    const char* entry;
    const char* label;
  };
  for (const auto& c :
       {Case{"AEC", "Echo cancellation (AEC)"}, Case{"AGC", "AGC (AGC)"}, Case{"VAD", "VAD (VAD)"},
        Case{"NoiseReduction", "Noise reduction (NR)"}, Case{"Amplifier", "Gain (AMP)"},
        Case{"Dereverb", "Dereverb"}, Case{"Equalizer", "Equalizer"}, Case{"Plugin:x", "Plugin: x"},
        Case{"Plugin:", "Plugin: "}, Case{"Plugins", "Plugins"}, Case{"", ""},
        Case{"aec", "aec"}}) {
    EXPECT_EQ(chain_item_label(app, c.entry), c.label) << c.entry;
  }
  app.tab = kChain;
  auto rows = frame_rows(80, 20);
  EXPECT_TRUE(rows[2].starts_with("┌ Chain (↑↓ select, +/- move) ─"));
  // The default chain's order, with the marker on the first entry because nothing has moved the
  // selection.
  const char* want[] = {"│> 1  Echo cancellation (AEC)",
                        "│  2  Noise reduction (NR)",
                        "│  3  Dereverb",
                        "│  4  Equalizer",
                        "│  5  Gain (AMP)",
                        "│  6  AGC (AGC)",
                        "│  7  VAD (VAD)"};
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(rows[3 + i].starts_with(want[i])) << rows[3 + i];
  // Ten entries reach the two-digit position, which fills the column that a single digit leaves
  // blank.
  app.dsp.processing_chain.assign(10, "VAD");
  EXPECT_EQ(text_of_line(chain_rows(app)[9]), "10  VAD (VAD)");
}

TEST_F(TabsTest, ConnectionRows) {
  app.tab = kConnection;
  auto rows = frame_rows(120, 40);
  const char* want[] = {"│> Mode  WiFi mode",
                        "│  Port  8554",
                        "│  Web port  8443",
                        "│  Bind  Auto (all interfaces)",
                        "│  Output device  -",
                        "│",
                        "│   Changes are written to shared server.json and apply after restarting "
                        "serve"};
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(rows[3 + i].starts_with(want[i])) << rows[3 + i];
  app.prefs.auto_bind = false;
  app.prefs.bind_address = "10.0.0.1";
  app.prefs.output_device = "Speakers";
  // Makes the saved and the running values equal, so the changed bind address carries no note. The
  // edits that follow then differ from the running values in mode and port alone.
  app.in_force = app.prefs;
  auto fields = connection_rows(app);
  EXPECT_EQ(text_of_line(fields[3]), " Bind  Manual (10.0.0.1)");
  EXPECT_EQ(text_of_line(fields[4]), " Output device  Speakers");
  // Saved values the server does not run with say when they apply; a failed
  // save says so under the hint.
  app.prefs.port = 8574;
  app.prefs.mode = "usb";
  app.prefs_error = "disk full";
  fields = connection_rows(app);
  // Seven regular rows plus the blank and the message of the failed save.
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(text_of_line(fields[0]), " Mode  USB mode  (applies at next start)");
  EXPECT_EQ(text_of_line(fields[1]), " Port  8574  (applies at next start)");
  EXPECT_EQ(text_of_line(fields[2]), " Web port  8443");
  EXPECT_EQ(text_of_line(fields[8]), "  Not saved: disk full");
  // The second span is the reason itself, after the "Not saved" label.
  EXPECT_EQ(fields[8][1].style, text_of(app.palette.error));
}

}  // namespace
}  // namespace sonvex_tui::tui
