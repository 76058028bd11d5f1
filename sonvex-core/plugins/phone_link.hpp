#pragma once
// The road from plugins to the phone connected over TCP: the slot holding that
// connection's control-channel sender, which the connection fills when the phone
// has connected and empties when it ends. The plugin message bus sends through it.
//
// Thread: any; the slot's lock is held only while a frame is offered, which never
// waits.
#include <expected>
#include <memory>
#include <optional>

#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-plugin/message_bus.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::BusMessage;
using sonvex_plugin::PluginError;

// Holds the connected phone's control-channel sender while a TCP phone is active;
// written only by the settings module's set/clear operations.
using PhoneSenderSlot =
    runtime::Locked<std::optional<session::ControlSender>, runtime::LockRank::PhoneSender>;

class PhoneLink final : public sonvex_plugin::PhoneLink {
 public:
  explicit PhoneLink(std::shared_ptr<PhoneSenderSlot> slot) : slot_(std::move(slot)) {}

  // The message as the only member of a control frame, offered without waiting.
  // MessageDelivery errors: "no device connected", "no available capacity",
  // "channel closed".
  std::expected<void, PluginError> send(const BusMessage& message) override;
  [[nodiscard]] bool is_connected() const override;

  [[nodiscard]] const std::shared_ptr<PhoneSenderSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<PhoneSenderSlot> slot_;
};

}  // namespace sonvex_core::plugins
