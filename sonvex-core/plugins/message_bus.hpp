#pragma once
// The plugin message bus: messages between the host, the phone and plugins. A
// stand-in that carries what the server needs today (delivery to the host's router
// and to topic subscribers); requests with responses come with the plugin runtime.
//
//   bus->subscribe("timer:expired", [](const BusMessage& m) { ... });
//   bus->publish(BusMessage::make("host", plugin_id, "timer:expired", payload));
//
// Thread: any. publish() runs the router and the subscribers on the calling thread,
// never under the bus's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::plugins {

struct BusMessage {
  std::string source;
  std::string target;  // a plugin id; empty addresses every loaded plugin
  std::string topic;
  sonvex_protocol::Bytes payload;
  std::uint64_t correlation_id = 0;
  bool is_response = false;
  std::int32_t error_code = 0;
  std::string error_message;

  bool operator==(const BusMessage&) const = default;

  // Correlation id 0, not a response, no error.
  [[nodiscard]] static BusMessage make(std::string_view source, std::string_view target,
                                       std::string_view topic, sonvex_protocol::Bytes payload) {
    BusMessage m;
    m.source = source;
    m.target = target;
    m.topic = topic;
    m.payload = std::move(payload);
    return m;
  }
};

class MessageBus {
 public:
  using Handler = std::function<void(const BusMessage&)>;

  // The router every non-response message goes to first (the plugin host's delivery).
  void set_router(Handler router) {
    std::lock_guard lock(mutex_);
    router_ = std::make_shared<const Handler>(std::move(router));
  }
  void subscribe(std::string topic, Handler handler) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back({std::move(topic), std::make_shared<const Handler>(std::move(handler))});
  }

  // The router, then every subscriber of the topic, in subscription order. Responses
  // are dropped until requests exist. Nothing is reported to the caller.
  void publish(const BusMessage& message) const {
    if (message.is_response) return;
    std::shared_ptr<const Handler> router;
    std::vector<std::shared_ptr<const Handler>> targets;
    {
      std::lock_guard lock(mutex_);
      router = router_;
      for (const auto& s : subscribers_) {
        if (s.topic == message.topic) targets.push_back(s.handler);
      }
    }
    if (router && *router) (*router)(message);
    for (const auto& h : targets) (*h)(message);
  }

 private:
  struct Subscriber {
    std::string topic;
    std::shared_ptr<const Handler> handler;
  };
  mutable std::mutex mutex_;
  std::shared_ptr<const Handler> router_;  // guarded by mutex_
  std::vector<Subscriber> subscribers_;    // guarded by mutex_
};

}  // namespace sonvex_core::plugins
