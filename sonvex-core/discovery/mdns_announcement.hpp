#pragma once
// Announcing the audio and web services over mDNS so phones find this PC
// without typing an address.
//
//   auto audio = register_audio_service("0.0.0.0", 8554);
//   // logs "mDNS Service registered: Sonvex (Studio PC)._sonvex._tcp.local."
//   if (audio) unregister_service(std::move(*audio));    // goodbye, then the worker ends
//
// Each registration has its own announcer (and so its own worker thread).
// Callers only warn about a failed registration; a withdrawal never fails.
// Thread: any; registering blocks briefly for the host name, the interface
// list and the responder's answer. Log target: sonvex_core::discovery.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-core/discovery/mdns_announcer.hpp"

namespace sonvex_core::discovery {

// One announced service.
struct ServiceRegistration {
  std::string full_name;  // "Sonvex (Studio PC)._sonvex._tcp.local."
  std::shared_ptr<MdnsAnnouncer> announcer;
};

// Announces this host's service of the type on the port, with the addresses
// the bind address calls for (see announced_addresses).
[[nodiscard]] std::expected<ServiceRegistration, std::string> register_service(
    std::string_view bind_address, std::uint16_t port, std::string_view service_type);
// "_sonvex._tcp.local."
[[nodiscard]] std::expected<ServiceRegistration, std::string> register_audio_service(
    std::string_view bind_address, std::uint16_t port);
// "_sonvex-web._tcp.local."
[[nodiscard]] std::expected<ServiceRegistration, std::string> register_web_service(
    std::string_view bind_address, std::uint16_t port);

// Withdraws the service and shuts its announcer down, waiting for neither.
void unregister_service(ServiceRegistration registration);

}  // namespace sonvex_core::discovery
