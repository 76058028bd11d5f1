/*
 * Drives a MessageBus through a recording phone link and a delivery callback that records and then
 * fails, so each test can see which of the three receivers a message reached. The cases cover
 * plain publishing, replies, host events with the phone absent and present, a poisoned
 * subscription table, and conversion to and from the wire record.
 */
#include "sonvex-plugin/message_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

namespace sonvex_plugin {
namespace {

using namespace std::chrono_literals;

// Records what it is asked to send; answers with `result`.
class RecordingLink final : public PhoneLink {
 public:
  // The message is recorded even when the configured answer is an error, so a test can check both
  // the attempt and its result.
  std::expected<void, PluginError> send(const BusMessage& m) override {
    sent.push_back(m);
    return result;
  }
  bool is_connected() const override { return connected; }
  bool connected = false;
  // Default-constructed, this is success; a test assigns an error to make sending fail.
  std::expected<void, PluginError> result;
  std::vector<BusMessage> sent;
};

// The bus is declared last because its initializer copies link, and its callbacks write to the two
// vectors. Those callbacks capture this, so a fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::vector<BusMessage> delivered;
  std::vector<BusMessage> subscribed;
  MessageBus bus{link, [this](const BusMessage& m) -> std::expected<void, PluginError> {
                   delivered.push_back(m);
                   return std::unexpected(runtime_error("handler failed"));
                 }};
  Fixture() {
    bus.subscribe("t", [this](const BusMessage& m) { subscribed.push_back(m); });
  }
};

// Every delivery fails here, yet the subscriber still gets its message. The second message has a
// topic without subscribers and so shows up only in delivered.
TEST(MessageBus, PublishDeliversThenCallsSubscribersAndDropsTheDeliveryError) {
  Fixture f;
  const auto m = BusMessage::make("a.b", "", "t", {});
  f.bus.publish(m);
  f.bus.publish(BusMessage::make("a.b", "c.d", "other", {1}));
  EXPECT_EQ(f.delivered.size(), 2u);
  EXPECT_EQ(f.subscribed, std::vector<BusMessage>{m});
  EXPECT_TRUE(f.link->sent.empty());
}

TEST(MessageBus, AResponseReachesOnlyItsPendingRequest) {
  Fixture f;
  auto reply = f.bus.expect_reply(7);
  auto response = BusMessage::make("phone", "a.b", "t", {9});
  response.is_response = true;
  response.correlation_id = 7;
  f.bus.publish(response);
  response.correlation_id = 8;  // nothing pending: dropped
  f.bus.publish(response);
  EXPECT_TRUE(f.delivered.empty());
  EXPECT_TRUE(f.subscribed.empty());
  // publish completes the promise before it returns, so the future should be ready at once; the
  // timeout keeps a lost reply from hanging the test at get().
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get(), ReplyResult(sonvex_protocol::Bytes{9}));

  auto failed = f.bus.expect_reply(9);
  response.correlation_id = 9;
  response.error_code = 5;
  response.error_message = "not loaded";
  f.bus.publish(response);
  EXPECT_EQ(failed.get().error(), runtime_error("not loaded"));
}

TEST(MessageBus, EmitHostEventGoesToSubscribersAndTheConnectedPhoneOnly) {
  Fixture f;
  // With the phone disconnected the event counts as a success once the subscribers have run.
  EXPECT_TRUE(f.bus.emit_host_event("t", {1}));
  EXPECT_TRUE(f.link->sent.empty());
  ASSERT_EQ(f.subscribed.size(), 1u);
  EXPECT_EQ(f.subscribed[0].source, "host");

  f.link->connected = true;
  f.link->result = std::unexpected(PluginError::make(PluginErrorKind::MessageDelivery, "full"));
  auto sent = f.bus.emit_host_event("t", {2});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "plugin message delivery failed: full");
  ASSERT_EQ(f.link->sent.size(), 1u);
  EXPECT_EQ(f.link->sent[0], BusMessage::make("host", "", "t", {2}));
  EXPECT_TRUE(f.delivered.empty());

  // The two entry points differ on a poisoned table: emit_host_event reports it, while publish has
  // already called the delivery callback and just skips the subscribers.
  f.bus.poison_subscriptions_for_testing();
  EXPECT_EQ(f.bus.emit_host_event("t", {}).error().display(),
            "plugin runtime error: bus subscriptions poisoned");
  f.bus.publish(BusMessage::make("a.b", "", "t", {}));  // still delivered, silently
  EXPECT_EQ(f.delivered.size(), 1u);
}

// A code that arrives without text is given a name, a known one such as 5 or a generic one such as
// 13. Text that came with the message is kept, even with code 0.
TEST(MessageBus, WireConversionsKeepEveryFieldAndNameABareCode) {
  sonvex_protocol::PluginMessage m{"phone", "plug", "t", {1, 2}, 9, true, 7, ""};
  auto bus = BusMessage::from_wire(m);
  EXPECT_EQ(bus.error_message, "api or host version mismatch");
  EXPECT_EQ(bus.correlation_id, 9u);
  EXPECT_TRUE(bus.is_response);
  m.error_code = 5;
  EXPECT_EQ(BusMessage::from_wire(m).error_message, "not loaded");
  m.error_code = 13;
  EXPECT_EQ(BusMessage::from_wire(m).error_message, "unknown error 13");
  m.error_code = -1;  // the wire field is signed; the bus keeps the bits
  EXPECT_EQ(BusMessage::from_wire(m).error_code, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(BusMessage::from_wire(m).error_message, "unknown error 4294967295");
  m.error_code = 0;
  m.error_message = "own text";
  EXPECT_EQ(BusMessage::from_wire(m).error_message, "own text");

  auto out = BusMessage::make("a.b", "", "", {});
  // The largest unsigned code must appear as -1 on the wire and come back unchanged.
  out.error_code = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(out.to_wire(), (sonvex_protocol::PluginMessage{"a.b", "", "", {}, 0, false, -1, ""}));
  EXPECT_EQ(BusMessage::from_wire(out.to_wire()).error_code, out.error_code);
}

}  // namespace
}  // namespace sonvex_plugin
