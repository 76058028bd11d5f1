/*
 * Registers a service in a fixed order: read the host name, describe the record, start an
 * announcer, check the record, announce it. The first step that fails returns its message, and an
 * announcer already started is destroyed on the way out, which shuts its worker down. The audio
 * and web entry points differ only in the service type they pass on.
 */
#include "sonvex-core/discovery/mdns_announcement.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sonvex-core/discovery/host_address.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery {

std::expected<ServiceRegistration, std::string> register_service(std::string_view bind_address,
                                                                 std::uint16_t port,
                                                                 std::string_view service_type) {
  const auto raw_host = physical_host_name();
  if (!raw_host) {
    return std::unexpected(
        fmt::format("cannot read the host name: {}", raw_host.error().message()));
  }
  const std::string host = host_name_text(*raw_host);
  const ServiceRecord record =
      describe_service(service_type, host, bind_address, port, LocalAddresses::of_system());

  // Only the host label has its blanks replaced, "Studio PC" to "Studio-PC"; the record above is
  // described from the unchanged name.
  std::string label = host;
  std::ranges::replace(label, ' ', '-');
  auto announcer = MdnsAnnouncer::create(label);
  if (!announcer) return std::unexpected(std::move(announcer.error()));
  auto service = MdnsAnnouncer::build(record);
  if (!service) return std::unexpected(std::move(service.error()));
  if (auto announced = (*announcer)->announce(*service); !announced) {
    return std::unexpected(std::move(announced.error()));
  }
  sonvex_log::get("sonvex_core::discovery")
      ->info("mDNS Service registered: {}", record.full_name());
  return ServiceRegistration{record.full_name(), std::move(*announcer)};
}

std::expected<ServiceRegistration, std::string> register_audio_service(
    std::string_view bind_address, std::uint16_t port) {
  return register_service(bind_address, port, AUDIO_SERVICE_TYPE);
}

std::expected<ServiceRegistration, std::string> register_web_service(std::string_view bind_address,
                                                                     std::uint16_t port) {
  return register_service(bind_address, port, WEB_SERVICE_TYPE);
}

void unregister_service(ServiceRegistration registration) {
  // A registration without an announcer has nothing to undo. The withdrawal is queued before the
  // shutdown because the shutdown drops the publisher, after which a withdrawal does nothing.
  if (!registration.announcer) return;
  registration.announcer->withdraw(std::move(registration.full_name));
  registration.announcer->shutdown();
}

}  // namespace sonvex_core::discovery
