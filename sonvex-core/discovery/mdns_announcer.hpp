#pragma once
// The mDNS responder an announcement hands its records to. Where the system bus
// has an avahi-daemon (the usual desktop, which owns the mDNS port and the host
// name) the records go to it; only where none answers does an embedded
// responder of our own run, publishing nothing but the records given to it.
//
//   auto announcer = MdnsAnnouncer::create();                 // starts its worker
//   auto service = MdnsAnnouncer::build(record);              // checks the record
//   (*announcer)->announce(*service);                         // probes, then announces
//   (*announcer)->withdraw(record.full_name());               // goodbye
//   (*announcer)->shutdown();
//
// Thread: any; the responder runs on the announcer's own worker thread, which
// destruction joins within a deadline. Log target: sonvex_core::discovery
// (the responder library's own lines: avahi).
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-core/discovery/detail/mdns_publisher.hpp"
#include "sonvex-core/discovery/service_record.hpp"

namespace sonvex_core::discovery {

namespace detail {
class AvahiWorker;
}  // namespace detail

// A record the responder accepts: the type split into type and domain, the
// address list parsed.
using AnnouncedService = detail::PublishedService;

class MdnsAnnouncer {
 public:
  // Starts the worker and connects to avahi-daemon, else starts the embedded
  // responder; the embedded one announces under the host label ("Studio-PC").
  [[nodiscard]] static std::expected<std::shared_ptr<MdnsAnnouncer>, std::string> create(
      const std::string& host_label);
  ~MdnsAnnouncer();
  MdnsAnnouncer(const MdnsAnnouncer&) = delete;
  MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

  // Refuses a service type that is not "_name._tcp.domain." (or _udp), a host
  // name that is no domain name, and an address list that is not comma-separated
  // IP addresses ("" is none).
  [[nodiscard]] static std::expected<AnnouncedService, std::string> build(
      const ServiceRecord& record);

  // Hands the service to the responder, which probes and announces it.
  [[nodiscard]] std::expected<void, std::string> announce(const AnnouncedService& service);

  // Withdraws a service (its goodbye goes out); does not wait.
  void withdraw(std::string full_name);

  // Withdraws what is left and ends the worker; does not wait.
  void shutdown();

  // "avahi-daemon" or "embedded responder".
  [[nodiscard]] std::string_view responder() const { return responder_; }

 private:
  struct Published;
  MdnsAnnouncer(std::unique_ptr<detail::AvahiWorker> worker, std::shared_ptr<Published> published,
                std::string_view responder);
  std::unique_ptr<detail::AvahiWorker> worker_;
  std::shared_ptr<Published> published_;
  std::string_view responder_;
};

}  // namespace sonvex_core::discovery
