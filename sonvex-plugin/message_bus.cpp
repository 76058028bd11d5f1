/*
 * Routes plugin messages and matches replies to the requests waiting for them, and converts
 * messages to and from the wire record. Two separately locked tables carry the state: subscribers
 * by topic and promises by correlation id. Subscriber lists are copied out under the lock and
 * called after it is released, so a handler can call back into the bus.
 */
#include "sonvex-plugin/message_bus.hpp"

#include <bit>

namespace sonvex_plugin {

BusMessage BusMessage::make(std::string_view source, std::string_view target,
                            std::string_view topic, sonvex_protocol::Bytes payload) {
  BusMessage m;
  m.source = source;
  m.target = target;
  m.topic = topic;
  m.payload = std::move(payload);
  return m;
}

// The bit cast keeps codes above the signed range intact: 4294967295 goes out as -1, and from_wire
// turns it back.
sonvex_protocol::PluginMessage BusMessage::to_wire() const {
  return sonvex_protocol::PluginMessage{source,
                                        target,
                                        topic,
                                        payload,
                                        correlation_id,
                                        is_response,
                                        std::bit_cast<std::int32_t>(error_code),
                                        error_message};
}

BusMessage BusMessage::from_wire(const sonvex_protocol::PluginMessage& m) {
  BusMessage out{m.source,
                 m.target,
                 m.topic,
                 m.payload,
                 m.correlation_id,
                 m.is_response,
                 std::bit_cast<std::uint32_t>(m.error_code),
                 m.error_message};
  if (out.error_code != 0 && out.error_message.empty()) {
    out.error_message = result_code_name(out.error_code);
  }
  return out;
}

MessageBus::MessageBus(std::shared_ptr<PhoneLink> link, DeliveryCallback deliver)
    : link_(std::move(link)), deliver_(std::move(deliver)) {}

// On a poisoned table the subscriber is dropped without notice. Shared ownership makes copying a
// list cheap and keeps each callable alive while a copy is being walked.
void MessageBus::subscribe(std::string topic, Subscriber subscriber) {
  if (auto table = subscriptions_.lock()) {
    (**table)[std::move(topic)].push_back(
        std::make_shared<const Subscriber>(std::move(subscriber)));
  }
}

// Register before sending the request, or a quick reply finds nothing pending. Reusing an id that
// is still pending replaces its promise, and the earlier future then reports broken_promise; so
// does the returned one when the table is poisoned.
std::future<ReplyResult> MessageBus::expect_reply(std::uint64_t correlation_id) {
  std::promise<ReplyResult> promise;
  auto future = promise.get_future();
  if (auto table = pending_.lock()) (**table)[correlation_id] = std::move(promise);
  return future;
}

std::expected<MessageBus::SubscriberList, PluginError> MessageBus::subscribers_of(
    std::string_view topic) const {
  auto table = subscriptions_.lock_shared();
  if (!table) return std::unexpected(runtime_error("bus subscriptions poisoned"));
  auto it = (*table)->find(std::string(topic));
  if (it == (*table)->end()) return SubscriberList{};
  return it->second;
}

void MessageBus::publish(const BusMessage& message) const {
  if (message.is_response) {
    ReplyResult result = message.error_code != 0
                             ? ReplyResult(std::unexpected(runtime_error(message.error_message)))
                             : ReplyResult(message.payload);
    complete_reply(message.correlation_id, std::move(result));
    return;
  }
  // A failed delivery is the host's to log; the bus goes on with the subscribers.
  if (deliver_) (void)deliver_(message);
  auto subscribers = subscribers_of(message.topic);
  if (!subscribers) return;
  // This walks a copy, so a subscriber added by a handler is first called for a later message.
  for (const auto& s : *subscribers) (*s)(message);
}

std::expected<void, PluginError> MessageBus::emit_host_event(std::string_view topic,
                                                             sonvex_protocol::Bytes payload) const {
  const BusMessage message = BusMessage::make("host", "", topic, std::move(payload));
  auto subscribers = subscribers_of(topic);
  // A poisoned table ends the call here, before the phone is tried.
  if (!subscribers) return std::unexpected(subscribers.error());
  for (const auto& s : *subscribers) (*s)(message);
  if (link_ && link_->is_connected()) return link_->send(message);
  return {};
}

// Erasing the entry after set_value means a second response with the same id finds nothing, where
// setting the promise again would throw.
void MessageBus::complete_reply(std::uint64_t correlation_id, ReplyResult result) const {
  auto table = pending_.lock();
  if (!table) return;
  auto it = (*table)->find(correlation_id);
  if (it == (*table)->end()) return;
  // The waiting side may be gone; the result is then dropped with the promise.
  it->second.set_value(std::move(result));
  (*table)->erase(it);
}

}  // namespace sonvex_plugin
