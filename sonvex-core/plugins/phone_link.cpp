/*
 * Turns a plugin's bus message into a control frame and offers it to the connected phone's sender,
 * under the slot's lock so that the sender cannot be emptied between the check and the offer. An
 * empty slot or a refused offer comes back as a MessageDelivery error.
 */
#include "sonvex-core/plugins/phone_link.hpp"

#include <string>

namespace sonvex_core::plugins {

namespace {

PluginError delivery_failed(std::string_view text) {
  return PluginError::make(sonvex_plugin::PluginErrorKind::MessageDelivery, std::string(text));
}

}  // namespace

std::expected<void, PluginError> PhoneLink::send(const BusMessage& message) {
  // Built before the lock is taken, to keep the locked part short.
  sonvex_protocol::MessageWrapper wrapper;
  wrapper.plugin_message = message.to_wire();
  return slot_->with_lock(
      [&](std::optional<session::ControlSender>& sender) -> std::expected<void, PluginError> {
        if (!sender) return std::unexpected(delivery_failed("no device connected"));
        auto sent = sender->try_send(std::move(wrapper));
        if (!sent.ok()) return std::unexpected(delivery_failed(runtime::error_text(sent.status)));
        return {};
      });
}

bool PhoneLink::is_connected() const {
  return slot_->with_lock(
      [](const std::optional<session::ControlSender>& s) { return s.has_value(); });
}

}  // namespace sonvex_core::plugins
