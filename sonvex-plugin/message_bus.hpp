#pragma once
// The plugin message bus: short messages between plugins, the host and the phone.
// The bus knows neither plugin instances nor the network: it is given a delivery
// callback (hands a message to the loaded plugins) and a PhoneLink (forwards one to
// the connected phone), both implemented by the server's plugin host.
//
//   MessageBus bus(link, [](const BusMessage& m) { return host.route_message(m); });
//   bus.publish(BusMessage::make("host", plugin_id, "timer:expired", payload));
//
// Thread: any. No lock of the bus is held while the delivery callback, a subscriber
// or the phone link runs, so a plugin may send from inside its own handler.
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/poisonable.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_plugin {

struct BusMessage {
  std::string source;  // a plugin id, "host", "ui", or what the phone wrote
  std::string target;  // a plugin id; empty addresses every loaded plugin
  std::string topic;
  sonvex_protocol::Bytes payload;
  std::uint64_t correlation_id = 0;
  bool is_response = false;
  std::uint32_t error_code = 0;  // a result code; 0 for success
  std::string error_message;

  bool operator==(const BusMessage&) const = default;

  // Correlation id 0, not a response, no error.
  [[nodiscard]] static BusMessage make(std::string_view source, std::string_view target,
                                       std::string_view topic, sonvex_protocol::Bytes payload);

  // The protocol record; the error code keeps its bits (the wire field is signed).
  [[nodiscard]] sonvex_protocol::PluginMessage to_wire() const;
  // Every field copied; a non-zero code without a text gets result_code_name's text.
  [[nodiscard]] static BusMessage from_wire(const sonvex_protocol::PluginMessage& message);
};

// The road to the connected phone.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  // Offers the message without waiting.
  [[nodiscard]] virtual std::expected<void, PluginError> send(const BusMessage& message) = 0;
  [[nodiscard]] virtual bool is_connected() const = 0;
};

using DeliveryCallback = std::function<std::expected<void, PluginError>(const BusMessage&)>;
using Subscriber = std::function<void(const BusMessage&)>;
// What a pending request receives: the reply's payload or its error.
using ReplyResult = std::expected<sonvex_protocol::Bytes, PluginError>;

class MessageBus {
 public:
  // Without a link no phone is ever connected; without a callback nothing is delivered.
  explicit MessageBus(std::shared_ptr<PhoneLink> link = nullptr, DeliveryCallback deliver = {});

  // Adds a subscriber to a topic, after those already there.
  void subscribe(std::string topic, Subscriber subscriber);
  // Registers a request waiting for the reply with this correlation id.
  [[nodiscard]] std::future<ReplyResult> expect_reply(std::uint64_t correlation_id);

  // A response completes its pending request and goes nowhere else. Anything else
  // goes to the delivery callback (its result dropped), then to the topic's
  // subscribers in order. Never fails.
  void publish(const BusMessage& message) const;
  // A message from "host" with no target to the topic's subscribers and, when a
  // phone is connected, to the phone (that send's result); no plugin receives it.
  // Error: Runtime "bus subscriptions poisoned".
  [[nodiscard]] std::expected<void, PluginError> emit_host_event(
      std::string_view topic, sonvex_protocol::Bytes payload) const;
  // Hands the result to the request waiting for the id; without one it is dropped.
  void complete_reply(std::uint64_t correlation_id, ReplyResult result) const;

  void poison_subscriptions_for_testing() { subscriptions_.poison_for_testing(); }
  void poison_replies_for_testing() { pending_.poison_for_testing(); }

 private:
  using SubscriberList = std::vector<std::shared_ptr<const Subscriber>>;
  [[nodiscard]] std::expected<SubscriberList, PluginError> subscribers_of(
      std::string_view topic) const;

  std::shared_ptr<PhoneLink> link_;
  DeliveryCallback deliver_;
  mutable Poisonable<std::unordered_map<std::string, SubscriberList>, std::shared_mutex>
      subscriptions_;
  mutable Poisonable<std::unordered_map<std::uint64_t, std::promise<ReplyResult>>> pending_;
};

}  // namespace sonvex_plugin
