/*
 * Draws the screen into in-memory buffers and compares cells, rows and header spans with the
 * expected text and style, so no terminal is needed. The fixture holds one TuiApp with a fixed
 * language, mode and port; a test changes that app, draws it at a chosen size through frame() and
 * reads the result back. Drawing can also write to the app, which the log scrolling test relies
 * on.
 */
#include "sonvex-tui/tui/draw.hpp"

#include <gtest/gtest.h>

#include "sonvex-tui/term/terminal.hpp"
#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::tui {
namespace {

class DrawTest : public ::testing::Test {
 protected:
  // The expected strings hold symbols such as ● and │, so the character set is chosen once, before
  // the suite's first test draws.
  static void SetUpTestSuite() { term::use_utf8_characters(); }
  DrawTest() {
    app.lang = "en";
    app.mode = "wifi";
    app.port = 18554;
  }
  term::Buffer frame(std::uint16_t w, std::uint16_t h) {
    term::Buffer b(w, h);
    draw_ui(app, b);
    return b;
  }
  // Trailing blanks dropped.
  static std::string row(const term::Buffer& b, std::uint16_t y) {
    // A row of blanks gives an empty string: find_last_not_of returns npos, and npos + 1 wraps to
    // 0.
    auto text = b.row_text(y);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  TuiApp app;
};

TEST_F(DrawTest, HeaderShowsTheWholeStatusGroupOrNoneAndEndsAtTheRightEdge) {
  // 10 + 10 + 7 columns before the group, 19 + 17 for it: 63 in all.
  for (std::uint16_t w = 40; w <= 62; ++w) {
    EXPECT_EQ(row(frame(w, 20), 0), " ● Sonvex  TUI Mode (linux)") << w;
  }
  EXPECT_EQ(frame(63, 20).row_text(0),
            " ● Sonvex  TUI Mode (linux) ○ Server: running  WiFi mode 18554 ");
  // A one-digit port makes the group 4 columns shorter, so the whole header fits in 59.
  app.port = 8;
  EXPECT_EQ(frame(59, 20).row_text(0),
            " ● Sonvex  TUI Mode (linux) ○ Server: running  WiFi mode 8 ");
  app.port = 18554;
  auto full = frame(120, 40);
  const auto line = full.row_text(0);
  EXPECT_TRUE(line.starts_with(" ● Sonvex  TUI Mode (linux) ")) << line;
  EXPECT_TRUE(line.ends_with("○ Server: running  WiFi mode 18554 ")) << line;
  EXPECT_EQ(term::display_width(line), 120u);
  // The group's closing blank takes column 119, which puts the port's last digit in column 118.
  EXPECT_EQ(full.at(119, 0).symbol, " ");
  EXPECT_EQ(full.at(118, 0).symbol, "4");
  EXPECT_EQ(full.at(118, 0).style, text_of(app.palette.tertiary));
}

TEST_F(DrawTest, HeaderPaddingCountsDisplayColumnsInChinese) {
  app.lang = "zh";
  auto b = frame(120, 40);
  const auto line = b.row_text(0);
  // A Chinese character takes two columns but three bytes in UTF-8, so padding counted in bytes or
  // in characters would move the last digit away from column 118.
  EXPECT_TRUE(line.ends_with("○ 服务器: 运行中  WiFi 模式 18554 ")) << line;
  EXPECT_EQ(b.at(118, 0).symbol, "4");
}

TEST_F(DrawTest, StatusBadgeIsPrimaryOnceAPhoneIsThereOrALevelMoves) {
  auto find_badge = [&](const term::Line& line) {
    for (const auto& span : line) {
      if (span.text.find("Server: running") != std::string::npos) return span;
    }
    // An empty span stands for "no badge", so a missing badge shows up as a failed text
    // comparison.
    return term::Span{};
  };
  auto quiet = find_badge(header_line(app, 120));
  EXPECT_EQ(quiet.text, " ○ Server: running ");
  EXPECT_EQ(quiet.style, quiet_badge(app));
  app.level = 3;
  auto live = find_badge(header_line(app, 120));
  EXPECT_EQ(live.text, " ● Server: running ");
  EXPECT_EQ(live.style, badge(app.palette.primary));
}

TEST_F(DrawTest, TabBarAndHelpLine) {
  app.tab = kAudio;
  auto b = frame(120, 40);
  EXPECT_EQ(row(b, 1), " Dashboard  │  Audio  │  Chain  │  Connection  │  Logs");
  // Column 14 is the blank that opens the selected tab's badge: Dashboard ends in column 9, the
  // separator stands in column 12 and the A of Audio in column 15.
  EXPECT_EQ(b.at(14, 1).style, badge(app.palette.primary));
  EXPECT_EQ(b.at(1, 1).style, text_of(app.palette.secondary));
  EXPECT_EQ(row(b, 39),
            " q  Press q or Ctrl+C to quit   Tab  Tab switch   ↑↓  select   Enter  toggle   -/+  "
            "adjust");
  push_log_line(app, "[ok] connected: Sonvex Android");
  // The threads' set-up lines stay in the log and off the help line.
  push_log_line(app, "[inf] [Thread] worker-1: nice -5 through setpriority");
  EXPECT_EQ(app.logs.back(), "[inf] [Thread] worker-1: nice -5 through setpriority");
  auto tail = frame(160, 40);
  EXPECT_TRUE(row(tail, 39).ends_with("adjust  ·  [ok] connected: Sonvex Android"))
      << row(tail, 39);
  // The [Thread] tag alone does not keep a line off the help line: an error that carries it is
  // still shown.
  push_log_line(app, "[err] [Thread] audio panicked");
  EXPECT_TRUE(row(frame(160, 40), 39).ends_with("·  [err] [Thread] audio panicked"));
}

TEST_F(DrawTest, LogsTabClampsItsScrollAndShowsTheNewestAtTheBottom) {
  app.tab = kLogs;
  app.logs.clear();
  for (int i = 0; i < 10; ++i) app.logs.push_back("line " + std::to_string(i));
  // Ten lines fit in the 18 rows between the borders, so there is nothing to scroll and drawing
  // writes the 5 back as 0.
  app.log_scroll = 5;
  auto b = frame(40, 23);  // a body of 20 rows
  EXPECT_EQ(app.log_scroll, 0u);
  EXPECT_TRUE(row(b, 3).starts_with("│line 0 "));
  EXPECT_EQ(b.at(39, 3).symbol, "│");

  app.logs.clear();
  for (int i = 0; i < 100; ++i) app.logs.push_back("line " + std::to_string(i));
  app.log_scroll = 0;
  auto newest = frame(40, 15);  // a body of 12 rows: 10 visible
  EXPECT_TRUE(row(newest, 3).starts_with("│line 90")) << row(newest, 3);
  EXPECT_TRUE(row(newest, 12).starts_with("│line 99")) << row(newest, 12);
  app.log_scroll = 90;
  auto oldest = frame(40, 15);
  EXPECT_TRUE(row(oldest, 3).starts_with("│line 0 ")) << row(oldest, 3);
  EXPECT_TRUE(row(oldest, 12).starts_with("│line 9 ")) << row(oldest, 12);
  app.log_scroll = 1000;
  (void)frame(40, 15);
  EXPECT_EQ(app.log_scroll, 90u);
}

TEST_F(DrawTest, LogRowsSplitTheirTagInItsRoleColour) {
  // The blank after a tag is dropped but not required, a tag with nothing behind it stays
  // unstyled, and an unknown tag remains part of the text.
  auto rows = render_logs(app, {"[inf] tui started", "[err]x", "[ok]", "[other] y"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (term::Line{{"[inf]", bold_of(app.palette.secondary)}, {"tui started", {}}}));
  EXPECT_EQ(rows[1], (term::Line{{"[err]", bold_of(app.palette.error)}, {"x", {}}}));
  EXPECT_EQ(rows[2], (term::Line{{"[ok]", {}}}));
  EXPECT_EQ(rows[3], (term::Line{{"[other] y", {}}}));
  app.tab = kLogs;
  // A new TuiApp already holds this start line, so nothing is logged first.
  auto b = frame(60, 10);
  EXPECT_TRUE(row(b, 3).starts_with("│[inf]tui started")) << row(b, 3);
  EXPECT_TRUE(row(b, 2).starts_with("┌ Logs ─"));
}

TEST_F(DrawTest, ModeLabels) {
  EXPECT_EQ(mode_label(app, "usb"), "USB mode");
  EXPECT_EQ(mode_label(app, "web"), "Web mode");
  EXPECT_EQ(mode_label(app, "wifi"), "WiFi mode");
  EXPECT_EQ(mode_label(app, "WiFi"), "Unknown mode");
}

}  // namespace
}  // namespace sonvex_tui::tui
