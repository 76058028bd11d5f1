/*
 * Checks drawing through the exact bytes a MemoryBackend records, and the widgets and layout
 * helpers through the cells of a Buffer. Reordering sequences in frame_bytes() fails here even if
 * the screen would look the same.
 */
#include "sonvex-tui/term/terminal.hpp"

#include <gtest/gtest.h>

#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/term/widgets.hpp"

namespace sonvex_tui::term {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  // Widths of characters such as 中 come from the C library, so its locale has to be set before the
  // tests run.
  static void SetUpTestSuite() { use_utf8_characters(); }
};

TEST_F(TerminalTest, AnUnchangedFrameWritesNothingAndAChangeOnlyItsCells) {
  MemoryBackend backend({20, 3});
  Terminal terminal(backend);
  auto paint = [](std::string text) {
    return [text](Buffer& b) { render_line(b, {0, 1, 20, 1}, {{text, {}}}); };
  };
  ASSERT_TRUE(terminal.draw(paint("hello")));
  EXPECT_NE(backend.written.find("\x1b[2J"), std::string::npos);
  backend.written.clear();
  ASSERT_TRUE(terminal.draw(paint("hello")));
  EXPECT_EQ(backend.written.size(), 0u);
  ASSERT_TRUE(terminal.draw(paint("help")));
  // hello and help differ in columns 3 and 4: l becomes p and o becomes a blank. One move to row
  // 2, column 4 serves both cells.
  EXPECT_EQ(backend.written, "\x1b[2;4Hp ");
}

TEST_F(TerminalTest, AResizeRepaintsEverything) {
  MemoryBackend backend({10, 2});
  Terminal terminal(backend);
  ASSERT_TRUE(terminal.draw([](Buffer&) {}));
  backend.written.clear();
  backend.resize({12, 2});
  ASSERT_TRUE(terminal.draw([](Buffer&) {}));
  EXPECT_TRUE(backend.written.starts_with("\x1b[0m\x1b[2J"));
  EXPECT_EQ(terminal.shown().width(), 12);
}

TEST_F(TerminalTest, ColoursAreTrueColourBlackIsThirtyBoldIsOne) {
  Buffer shown(4, 1);
  Buffer next(4, 1);
  next.set_text(0, 0, "a", {Color::black(), Color::of({141, 135, 104}), true}, next.area());
  next.set_text(1, 0, "b", {Color::of({1, 2, 3}), {}, false}, next.area());
  // b directly follows a, so it needs no cursor move; its SGR starts from 0 and thereby drops bold
  // and the background.
  EXPECT_EQ(frame_bytes(shown, next, false),
            "\x1b[1;1H\x1b[0;1;30;48;2;141;135;104ma\x1b[0;38;2;1;2;3mb\x1b[0m");
}

TEST_F(TerminalTest, TextIsCutAtTheEdgeAndAWideCharacterNeverCrossesIt) {
  Buffer b(5, 1);
  // 中 fills columns 2 and 3; 文 would need 4 and 5, beyond the edge, so column 4 stays blank.
  EXPECT_EQ(b.set_text(0, 0, "ab中文", {}, b.area()), 4);
  EXPECT_EQ(b.row_text(0), "ab中 ");
  Buffer c(3, 1);
  c.set_text(0, 0, "a\x1b[", {}, c.area());
  EXPECT_EQ(c.row_text(0), "a\uFFFD[");
}

TEST_F(TerminalTest, ListScrollsToItsSelectionBehindTheSymbol) {
  Buffer b(6, 2);
  std::vector<Line> rows{{{"r0", {}}}, {{"r1", {}}}, {{"r2", {}}}};
  Style lit{Color::black(), Color::of({9, 9, 9}), false};
  render_list(b, b.area(), rows, ListHighlight{2, lit, ">"});
  EXPECT_EQ(b.row_text(0), " r1   ");
  EXPECT_EQ(b.row_text(1), ">r2   ");
  EXPECT_EQ(b.at(5, 1).style, lit);
  EXPECT_EQ(b.at(5, 0).style, Style{});
}

TEST_F(TerminalTest, SplitsGiveExactRowsAndTheRestToTheMinimum) {
  auto rows = split_vertical({0, 0, 10, 10},
                             {Constraint::length(1), Constraint::min(3), Constraint::length(1)});
  // The requested heights sum to 5, and the 5 spare rows turn the minimum of 3 into 8.
  EXPECT_EQ(rows[1], (Rect{0, 1, 10, 8}));
  EXPECT_EQ(rows[2], (Rect{0, 9, 10, 1}));
  auto [left, right] = split_halves({0, 0, 11, 4});
  EXPECT_EQ(left.width + right.width, 11);
  EXPECT_EQ(right.x, left.width);
}

TEST_F(TerminalTest, SparklineHeightsInEighths) {
  Buffer b(3, 1);
  // 50 of 100 gives 4 eighths; the fourth value has no column left.
  render_sparkline(b, b.area(), {0, 50, 100, 100}, 100, {});
  EXPECT_EQ(b.row_text(0), " ▄█");
}

}  // namespace
}  // namespace sonvex_tui::term
