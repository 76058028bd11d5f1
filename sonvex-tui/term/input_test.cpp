/*
 * Feeds byte strings to an InputDecoder and compares the events it returns with an expected list.
 * A table covers sequences that arrive whole; separate tests split sequences across feed() calls,
 * end them with finish_pending(), or declare strings that compete with the built-in forms. The
 * last test asks terminfo_keys(), so it depends on the terminfo database of the machine it runs
 * on.
 */
#include "sonvex-tui/term/input.hpp"

#include <gtest/gtest.h>

#include "sonvex-tui/term/terminfo.hpp"

namespace sonvex_tui::term {
namespace {

using Events = std::vector<InputEvent>;
using K = KeyCode;

Key key(KeyCode code, bool ctrl = false, bool alt = false, bool shift = false) {
  return Key{code, 0, ctrl, alt, shift};
}
Key ch(char32_t c, bool ctrl = false, bool alt = false) { return Key{K::Char, c, ctrl, alt}; }

TEST(InputDecoder, SequencesBecomeKeysAndMouseEvents) {
  struct Case {
    std::string bytes;
    Events want;
  };
  // Wire values need translating: a modifier parameter is one more than its bit mask, so 5 is Ctrl
  // (4) and 2 is Shift (1), and mouse cells count from 1, so 51;2 becomes column 50, row 1.
  const Case cases[] = {
      {"\t", {key(K::Tab)}},
      {"\x1b[Z", {key(K::BackTab, false, false, true)}},
      {"\r\n", {key(K::Enter), key(K::Enter)}},
      {"\x03", {ch(U'c', true)}},
      {"qQ", {ch(U'q'), ch(U'Q')}},
      {"中", {ch(U'中')}},
      {"\x1bq", {ch(U'q', false, true)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {key(K::Up), key(K::Down), key(K::Right), key(K::Left)}},
      {"\x1bOA\x1bOD", {key(K::Up), key(K::Left)}},
      {"\x1b[1;5C", {key(K::Right, true)}},
      {"\x1b[1;2A\x1b[1;2B", {key(K::Up, false, false, true), key(K::Down, false, false, true)}},
      {"\x1b[5~\x1b[6~\x1b[6;2~",
       {key(K::PageUp), key(K::PageDown), key(K::PageDown, false, false, true)}},
      {"\x1b[<0;51;2M\x1b[<0;51;2m",
       {Mouse{Mouse::Kind::LeftPress, 50, 1}, Mouse{Mouse::Kind::LeftRelease, 50, 1}}},
      {"\x1b[<64;3;4M\x1b[<65;3;4M",
       {Mouse{Mouse::Kind::WheelUp, 2, 3}, Mouse{Mouse::Kind::WheelDown, 2, 3}}},
      {"\x1b[<32;3;4M\x1b[<2;3;4M\x1b[<66;1;1M", {}},  // motion, right button, wheel sideways
      {"\x1b[I\x1b[O", {}},                            // focus
      {"\x1b[200~q\x1b[A\x1b[201~q", {ch(U'q')}},      // pasted text is dropped
      {"\x1b[15~\x1b[3;2~x", {ch(U'x')}},              // keys we do not use
  };
  // A fresh decoder for each case keeps leftover bytes or an open paste from spilling into the
  // next one.
  for (const auto& c : cases) {
    InputDecoder decoder;
    auto got = decoder.feed(c.bytes);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(decoder.pending()) << ::testing::PrintToString(c.bytes);
  }
}

TEST(InputDecoder, ALoneEscWaitsForMoreAndIsEscWhenNoneComes) {
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.finish_pending(), (Events{key(K::Esc)}));

  // The two halves join to b=0, x=5, y=9, hence column 4, row 8. The cut ESC[1; gives no event,
  // not even Esc.
  InputDecoder split;
  EXPECT_TRUE(split.feed("\x1b[<0;5").empty());
  EXPECT_EQ(split.feed(";9M"), (Events{Mouse{Mouse::Kind::LeftPress, 4, 8}}));
  EXPECT_TRUE(split.feed("\x1b[1;").empty());
  EXPECT_TRUE(split.finish_pending().empty());
  EXPECT_FALSE(split.pending());
}

TEST(InputDecoder, SequencesTheTerminalTypeDeclaresComeFirst) {
  // By the usual CSI rules the second '[' in ESC[[Z would end the sequence and leave Z as a typed
  // character; a single BackTab shows that the declared string was tried first.
  InputDecoder decoder({{"\x1b[99x", K::Up}, {"\x1b[[Z", K::BackTab}});
  EXPECT_TRUE(decoder.feed("\x1b[9").empty());
  EXPECT_EQ(decoder.feed("9xq\x1b[[Z"),
            (Events{key(K::Up), ch(U'q'), key(K::BackTab, false, false, true)}));
}

TEST(Terminfo, DeclaredKeysOfAKnownTypeAndNoneOfAnUnknownOne) {
  auto keys = terminfo_keys("xterm-256color");
  auto has = [&](std::string_view bytes, KeyCode code) {
    for (const auto& k : keys) {
      if (k.bytes == bytes && k.code == code) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("\x1bOA", K::Up)) << keys.size();
  EXPECT_TRUE(has("\x1b[Z", K::BackTab));
  EXPECT_TRUE(terminfo_keys("no-such-terminal-type").empty());
}

}  // namespace
}  // namespace sonvex_tui::term
