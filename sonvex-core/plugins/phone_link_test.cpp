/*
 * Walks one link through an empty slot, a free channel, a full one and a closed one, checking the
 * exact error texts and the frame that arrives.
 */
#include "sonvex-core/plugins/phone_link.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sonvex-core/runtime/channel.hpp"

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;

TEST(PhoneLink, OffersTheMessageWithoutWaitingAndNamesEachFailure) {
  PhoneLink link(std::make_shared<PhoneSenderSlot>());
  auto message = BusMessage::make("my.plugin", "phone", "greet", {1, 2, 3});
  message.correlation_id = 9;
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.send(message).error().display(),
            "plugin message delivery failed: no device connected");

  // With room for one frame, the first send fills the channel and the second fails at once, since
  // nothing has been received in between.
  auto [tx, rx] = runtime::Channel<sonvex_protocol::MessageWrapper>::make(1);
  link.slot()->with_lock([&](auto& slot) { slot = tx; });
  EXPECT_TRUE(link.is_connected());
  ASSERT_TRUE(link.send(message));
  EXPECT_EQ(link.send(message).error().display(),
            "plugin message delivery failed: no available capacity");

  auto got = rx.receive_for(1s);
  ASSERT_TRUE(got && got->plugin_message);
  EXPECT_EQ(*got->plugin_message, (sonvex_protocol::PluginMessage{
                                      "my.plugin", "phone", "greet", {1, 2, 3}, 9, false, 0, ""}));
  EXPECT_FALSE(got->audio_packet);

  // The slot still holds its sender, so the failure comes from the closed channel and not from a
  // missing device.
  rx.close();
  EXPECT_EQ(link.send(message).error().display(), "plugin message delivery failed: channel closed");
}

}  // namespace
}  // namespace sonvex_core::plugins
