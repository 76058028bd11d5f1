/*
 * Checks both outcomes of parse_args. The helper puts the program name in front, so each test
 * lists just the words a user would type. Refused lines must give status 2, while good ones must
 * give the values or the requested text with status 0.
 */
#include "sonvex-tui/args.hpp"

#include <gtest/gtest.h>

namespace sonvex_tui {
namespace {

using sonvex_core::terminal::ServeArgs;

std::variant<ServeArgs, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "sonvex-tui");
  return parse_args(words);
}

// Covers a value outside the list, a port out of range, a port that isn't a number, a missing
// value, an unknown option and a stray word.
TEST(TuiArgs, RefusedCommandLinesEndWithTwo) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"--mode", "bluetooth"},
                                                                 {"--port", "70000"},
                                                                 {"--port", "abc"},
                                                                 {"--port"},
                                                                 {"--nope"},
                                                                 {"extra"}}) {
    auto parsed = parse(words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << words[0];
    EXPECT_EQ(std::get<ParseExit>(parsed).code, 2) << words[0];
  }
  // The message must name the accepted modes, not just refuse the wrong one.
  auto bluetooth = std::get<ParseExit>(parse({"--mode", "bluetooth"}));
  EXPECT_NE(bluetooth.err.find("wifi"), std::string::npos) << bluetooth.err;
}

TEST(TuiArgs, ValuesAndHelp) {
  auto parsed = parse({"--port", "0", "--mode", "web", "--device", "Sink", "--bind", "127.0.0.1"});
  ASSERT_TRUE(std::holds_alternative<ServeArgs>(parsed));
  const auto& args = std::get<ServeArgs>(parsed);
  EXPECT_EQ(args.port, 0);
  EXPECT_EQ(args.mode, "web");
  EXPECT_EQ(args.device, "Sink");
  EXPECT_EQ(args.bind, "127.0.0.1");
  // A port not given stays empty, distinct from the explicit 0 above.
  EXPECT_EQ(std::get<ServeArgs>(parse({})).port, std::nullopt);

  auto help = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Sonvex interactive terminal audio server"), std::string::npos);
  EXPECT_NE(help.out.find("--port"), std::string::npos);
  auto version = std::get<ParseExit>(parse({"--version"}));
  // Tied to the build's version, so this changes with it.
  EXPECT_EQ(version.out, "sonvex-tui 2.2.3\n");
}

}  // namespace
}  // namespace sonvex_tui
