/*
 * Decides what becomes of a service after a name collision, and logs that decision once per
 * service.
 */
#include "sonvex-core/discovery/detail/mdns_publisher.hpp"

#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery::detail {

bool CollisionCourse::retry_after_collision(const PublishedService& service) {
  // Read before the flag below changes the answer: with one address, the first collision returns
  // true and a second returns false.
  const bool retry = with_addresses(service);
  if (!warned_) {
    warned_ = true;
    const auto log = sonvex_log::get("sonvex_core::discovery");
    if (retry) {
      log->warn(
          "mDNS name collision for {}: another responder answers for {}; announcing the service "
          "without its own address records",
          service.full_name, service.host);
    } else {
      log->warn("mDNS name collision for {}: the service is not announced", service.full_name);
    }
  }
  addresses_dropped_ = true;
  return retry;
}

}  // namespace sonvex_core::discovery::detail
