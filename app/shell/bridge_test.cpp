/*
 * Covers message parsing, replies and tokens, and the event queue together with the script that
 * delivers its contents.
 */
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include "app/shell/event_queue.hpp"

namespace sonvex::shell {
namespace {

TEST(Bridge, MessagesNeedTheTokenAKindAndAName) {
  const std::string token = "t0k3n";
  auto ok = parse_bridge_message(
      R"({"token":"t0k3n","kind":"invoke","name":"get_app_version","args":{"a":[1,2]}})", token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, BridgeKind::Invoke);
  EXPECT_EQ(ok->name, "get_app_version");
  // Arguments come back as compact text of the parsed JSON, not as a slice of the input.
  EXPECT_EQ(ok->args, R"({"a":[1,2]})");
  auto emit = parse_bridge_message(
      R"({"token":"t0k3n","kind":"emit","name":"x","args":null,"label":"main"})", token);
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->label, "main");

  struct Case {
    std::string text;
    BridgeRefusal refusal;
  };
  // A wrong token is refused like a missing one; text that is not JSON fails before the token is
  // looked at; the last text is one byte over the limit.
  const Case cases[] = {
      {R"({"kind":"invoke","name":"n"})", BridgeRefusal::NoToken},
      {R"({"token":"other","kind":"invoke","name":"n"})", BridgeRefusal::NoToken},
      {R"({"token":"t0k3n","kind":"launch","name":"n"})", BridgeRefusal::Malformed},
      {R"({"token":"t0k3n","kind":"invoke"})", BridgeRefusal::Malformed},
      {"not json", BridgeRefusal::Malformed},
      {std::string(kMaxBridgeMessage + 1, ' '), BridgeRefusal::TooLarge},
  };
  for (const auto& c : cases) {
    auto got = parse_bridge_message(c.text, token);
    // Cut to 60 characters so that a failure does not print the 16 MiB text.
    ASSERT_FALSE(got) << c.text.substr(0, 60);
    EXPECT_EQ(got.error(), c.refusal) << c.text.substr(0, 60);
  }
}

TEST(Bridge, RepliesCarryTheValueOrTheErrorText) {
  EXPECT_EQ(bridge_reply_value(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(bridge_reply_error("Command x not found \"q\""),
            R"({"ok":false,"error":"Command x not found \"q\""})");
  EXPECT_NE(new_bridge_token(), new_bridge_token());
}

TEST(EventQueue, LevelAndSpectrumKeepTheNewestOthersKeepOrder) {
  EventQueue queue;
  EXPECT_TRUE(queue.push("audio-level", "1"));
  // False, since the level event is still waiting and the first push already asked for a delivery.
  EXPECT_FALSE(queue.push("device-connected", "{}"));
  EXPECT_FALSE(queue.push("audio-level", "2"));
  EXPECT_FALSE(queue.push("audio-spectrum", "{\"raw\":[1]}"));
  EXPECT_FALSE(queue.push("audio-spectrum", "{\"raw\":[2]}"));
  EXPECT_FALSE(queue.push("server-stopped", "null"));
  EXPECT_FALSE(queue.push("server-stopped", "null"));
  auto events = queue.take();
  // The newer level takes the place of the older one, ahead of device-connected, while both
  // server-stopped events stay.
  std::vector<EventQueue::Event> expected{{"audio-level", "2"},
                                          {"device-connected", "{}"},
                                          {"audio-spectrum", "{\"raw\":[2]}"},
                                          {"server-stopped", "null"},
                                          {"server-stopped", "null"}};
  EXPECT_EQ(events, expected);
  // The take above emptied the queue, so the first push after it reports true again.
  EXPECT_TRUE(queue.push("audio-level", "3"));
  EXPECT_EQ(delivery_script(queue.take()),
            R"(window.__sonvexDeliver && window.__sonvexDeliver([["audio-level",3]]);)");
}

}  // namespace
}  // namespace sonvex::shell
