#pragma once
// What the host functions ask of the server parts above the plugin host: whether
// the life cycle runs and how many browsers are connected. Both answer at once,
// without waiting for a lock another task holds (a held lock counts as "no"), so
// plugins may ask from the audio thread and from inside server tasks.
#include <cstdint>

namespace sonvex_core::plugins {

// Thread: any.
class LifecycleProbe {
 public:
  virtual ~LifecycleProbe() = default;
  // The life cycle is Running; false while its lock is held (a start or a stop).
  [[nodiscard]] virtual bool running_now() const = 0;

 protected:
  LifecycleProbe() = default;
  LifecycleProbe(const LifecycleProbe&) = default;
  LifecycleProbe& operator=(const LifecycleProbe&) = default;
};

// Thread: any.
class WebClientsProbe {
 public:
  virtual ~WebClientsProbe() = default;
  // Connected browsers; 0 without a web service or while its slot is held.
  [[nodiscard]] virtual std::uint64_t web_clients_now() const = 0;

 protected:
  WebClientsProbe() = default;
  WebClientsProbe(const WebClientsProbe&) = default;
  WebClientsProbe& operator=(const WebClientsProbe&) = default;
};

}  // namespace sonvex_core::plugins
