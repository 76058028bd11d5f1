/*
 * Runs parse_message_target over two tables, one of texts with the target each must give and one
 * of texts with the exact error, position included.
 */
#include "sonvex-plugin/message_target.hpp"

#include <gtest/gtest.h>

namespace sonvex_plugin {
namespace {

TEST(MessageTarget, ReadsObjectAndArrayFormsAlike) {
  using K = MessageTarget::Kind;
  // The rows also fix that key order does not matter, unknown keys are skipped, and a broadcast
  // discards any plugin id it is given.
  const std::pair<const char*, MessageTarget> ok[] = {
      {R"({"type":"local","pluginId":"a.b"})", {K::Local, "a.b"}},
      {R"( {"pluginId":"a.b","x":[{}],"type":"remote"} )", {K::Remote, "a.b"}},
      {R"({"type":"broadcast","pluginId":"a.b"})", {K::Broadcast, ""}},
      {R"(["local","a.b"])", {K::Local, "a.b"}},
      {R"(["broadcast"])", {K::Broadcast, ""}},
  };
  for (const auto& [text, want] : ok) {
    auto got = parse_message_target(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // A missing field is reported at the closing brace, character 16 of `{"type":"local"}`. Trailing
  // text is reported at its first character that isn't blank, column 22 for the `x`.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"type":"local"})", "missing field `pluginId` at line 1 column 16"},
      {R"({"pluginId":"a.b"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"all"})",
       "unknown variant `all`, expected one of `local`, `remote`, `broadcast` at line 1 column 13"},
      {R"({"type":"broadcast"} x)", "trailing characters at line 1 column 22"},
      {R"({"type":"local","type":"remote"})", "duplicate field `type` at line 1 column 22"},
      {"[]",
       "invalid length 0, expected internally tagged enum MessageTarget with 2 elements at line 1 "
       "column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [text, want] : bad) {
    auto got = parse_message_target(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want);
  }
}

}  // namespace
}  // namespace sonvex_plugin
