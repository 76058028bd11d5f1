/*
 * Checks the exact output-device line, trailing newline included, for each combination of opened
 * device and requested name that leads to a different text.
 */
#include "sonvex-core/terminal/reach.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::terminal {
namespace {

TEST(PlayingIntoLine, SaysWhyTheDefaultDevicePlays) {
  struct Case {
    const char* name;
    std::optional<session::OpenedOutput> opened;
    std::optional<std::string> requested;
    const char* want;
  };
  // The flag in OpenedOutput decides first: when it is true the requested name is not looked at.
  // When it is false, a requested name selects the misspelling text and no name selects the
  // missing-microphone text.
  const Case cases[] = {
      {"virtual mic", session::OpenedOutput{"Sonvex Virtual Microphone", true}, std::nullopt,
       "Playing into: Sonvex Virtual Microphone\n"},
      {"named device found", session::OpenedOutput{"Speakers", true}, "Speakers",
       "Playing into: Speakers\n"},
      {"misspelt name", session::OpenedOutput{"Speakers", false}, "Sonvex Virtual Mic",
       "Playing into: Speakers - no output device is named 'Sonvex Virtual Mic', so the phone is "
       "heard on this device (`sonvex-cli devices` lists the names)\n"},
      {"no virtual mic", session::OpenedOutput{"Speakers", false}, std::nullopt,
       "Playing into: Speakers - no virtual microphone found, so the phone is heard on this "
       "device, not in a microphone (create one with `sonvex-cli mics --install`)\n"},
      {"nothing open", std::nullopt, "Speakers",
       "Playing into: no output device yet; retrying in the background (see the log)\n"},
  };
  // The case name is streamed so that a failure shows which row broke; EXPECT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_EQ(playing_into_line(c.opened, c.requested), c.want) << c.name;
}

}  // namespace
}  // namespace sonvex_core::terminal
