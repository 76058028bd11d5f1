#pragma once
// The two responders an announcer can publish through, behind one face: the
// system's avahi-daemon (over the system bus) and an embedded avahi-core
// responder that publishes nothing but the services given to it.
//
// Both keep the service records through a name collision: the first one drops
// the service's own address records (someone else answers for that host name)
// and warns once; the host is never renamed and nothing is retried after that.
//
// Thread: only the announcer's worker (AvahiWorker) creates and calls them.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct AvahiPoll;

namespace sonvex_core::discovery::detail {

// A service as the responders take it: checked, split and parsed.
struct PublishedService {
  std::string full_name;  // "Sonvex (Studio PC)._sonvex._tcp.local."
  std::string instance;   // "Sonvex (Studio PC)"
  std::string type;       // "_sonvex._tcp"
  std::string domain;     // "local"
  std::string host;       // "Studio-PC.local"
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
};

class MdnsPublisher {
 public:
  virtual ~MdnsPublisher() = default;
  // "avahi-daemon" or "embedded responder", for the log.
  [[nodiscard]] virtual std::string_view kind() const = 0;
  // Adds and commits the service's records (or commits once the responder runs).
  [[nodiscard]] virtual std::expected<void, std::string> publish(
      const PublishedService& service) = 0;
  // Withdraws the service's records, which sends their goodbye.
  virtual void withdraw(std::string_view full_name) = 0;

 protected:
  MdnsPublisher() = default;
};

// Fails when no avahi-daemon answers on the system bus.
[[nodiscard]] std::expected<std::unique_ptr<MdnsPublisher>, std::string> connect_daemon_publisher(
    const AvahiPoll* poll);
// Its own responder on every multicast interface, with the host name label given
// ("Studio-PC") and its own host, address and workstation records off.
[[nodiscard]] std::expected<std::unique_ptr<MdnsPublisher>, std::string> start_embedded_publisher(
    const AvahiPoll* poll, const std::string& host_label);

}  // namespace sonvex_core::discovery::detail

namespace sonvex_core::discovery::detail {

// One service's course through collisions, shared by both responders.
class CollisionCourse {
 public:
  // Whether the records to add now include the service's address records.
  [[nodiscard]] bool with_addresses(const PublishedService& service) const {
    return !addresses_dropped_ && !service.addresses.empty();
  }
  // After a collision: true when the service is to be added again (without its
  // address records); warns the first time only.
  [[nodiscard]] bool retry_after_collision(const PublishedService& service);

 private:
  bool addresses_dropped_ = false;
  bool warned_ = false;
};

}  // namespace sonvex_core::discovery::detail
