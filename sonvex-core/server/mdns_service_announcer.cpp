/*
 * Adapts the mDNS functions of discovery to the ServiceAnnouncer interface: a registration comes
 * back behind a shared pointer, a failure as its error text.
 */
#include "sonvex-core/server/mdns_service_announcer.hpp"

#include "sonvex-core/discovery/mdns_announcement.hpp"

namespace sonvex_core::server {
namespace {

using Registered = std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>;

// The error text passes through unchanged. A registration is moved into a shared object, the form
// in which the interface hands it out.
Registered shared(std::expected<discovery::ServiceRegistration, std::string> registered) {
  if (!registered) return std::unexpected(std::move(registered.error()));
  return std::make_shared<discovery::ServiceRegistration>(std::move(*registered));
}

class MdnsServiceAnnouncer final : public ServiceAnnouncer {
 public:
  Registered register_audio_service(std::string_view bind_address, std::uint16_t port) override {
    return shared(discovery::register_audio_service(bind_address, port));
  }
  Registered register_web_service(std::string_view bind_address, std::uint16_t port) override {
    return shared(discovery::register_web_service(bind_address, port));
  }
  void unregister_service(std::shared_ptr<discovery::ServiceRegistration> registration) override {
    // A null pointer is ignored. Otherwise the registration is moved out of the shared object, so
    // any other holder keeps only a moved-from one.
    if (registration) discovery::unregister_service(std::move(*registration));
  }
};

}  // namespace

std::shared_ptr<ServiceAnnouncer> make_mdns_announcer() {
  return std::make_shared<MdnsServiceAnnouncer>();
}

}  // namespace sonvex_core::server
