#pragma once
// The real ServiceAnnouncer of the programs: every registration is an mDNS
// announcement on the networks this PC is on (see discovery/mdns_announcement).
// In-process tests keep none or a fake, so they never send multicast.
#include <memory>

#include "sonvex-core/server/service.hpp"

namespace sonvex_core::server {

[[nodiscard]] std::shared_ptr<ServiceAnnouncer> make_mdns_announcer();

}  // namespace sonvex_core::server
