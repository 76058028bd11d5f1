/*
 * Keeps one mDNS publisher on a worker thread and reaches it only through tasks sent there, so no
 * lock guards it. Creating and announcing wait for their task's answer, while withdrawing and
 * shutting down just queue one. Each task holds a share of the published state, so that state
 * outlives the announcer if a task is still pending. Checking a record needs no worker and gives
 * the parsed service that announcing takes.
 */
#include "sonvex-core/discovery/mdns_announcer.hpp"

#include <fmt/format.h>

#include "sonvex-core/discovery/detail/avahi_worker.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::discovery");
  return logger;
}

std::string without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// A DNS label holds at most 63 bytes; a dot would split it in two.
bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.find('.') == std::string_view::npos;
}

}  // namespace

// Lives on the worker: only tasks there touch it.
struct MdnsAnnouncer::Published {
  std::unique_ptr<detail::MdnsPublisher> publisher;
};

std::expected<std::shared_ptr<MdnsAnnouncer>, std::string> MdnsAnnouncer::create(
    const std::string& host_label) {
  auto worker = detail::AvahiWorker::start();
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto published = std::make_shared<Published>();
  // The outer result is the call's own, the inner one the task's. Both are checked before the
  // inner value is read below.
  auto started =
      (*worker)->call([published, host_label](
                          const AvahiPoll* poll) -> std::expected<std::string_view, std::string> {
        auto daemon = detail::connect_daemon_publisher(poll);
        if (daemon) {
          published->publisher = std::move(*daemon);
        } else {
          log()->debug("no avahi-daemon on the system bus ({}); starting the embedded responder",
                       daemon.error());
          auto embedded = detail::start_embedded_publisher(poll, host_label);
          if (!embedded) return std::unexpected(std::move(embedded.error()));
          published->publisher = std::move(*embedded);
        }
        // The announcer keeps this view after the publisher is gone, so the text behind it must
        // outlive the publisher.
        return published->publisher->kind();
      });
  if (!started) return std::unexpected(std::move(started.error()));
  if (!*started) {
    return std::unexpected(fmt::format("cannot start the mDNS responder: {}", started->error()));
  }
  log()->info("mDNS through the {}", **started);
  return std::shared_ptr<MdnsAnnouncer>(
      new MdnsAnnouncer(std::move(*worker), std::move(published), **started));
}

MdnsAnnouncer::MdnsAnnouncer(std::unique_ptr<detail::AvahiWorker> worker,
                             std::shared_ptr<Published> published, std::string_view responder)
    : worker_(std::move(worker)), published_(std::move(published)), responder_(responder) {}

MdnsAnnouncer::~MdnsAnnouncer() {
  // Runs again after an explicit shutdown; resetting an already empty publisher changes nothing.
  shutdown();
  worker_.reset();  // joins within its deadline
}

std::expected<AnnouncedService, std::string> MdnsAnnouncer::build(const ServiceRecord& record) {
  AnnouncedService service;
  service.full_name = record.full_name();
  service.instance = record.instance_name;
  service.port = record.port;

  // "_sonvex._tcp.local." -> type "_sonvex._tcp", domain "local".
  const std::string type = without_final_dot(record.service_type);
  // For "_sonvex._tcp.local" the dots are at 7 and 12, so the protocol is the 4 characters from 8,
  // the type the first 12 and the domain what follows.
  const auto first = type.find('.');
  const auto second = first == std::string::npos ? first : type.find('.', first + 1);
  const std::string_view protocol =
      first == std::string::npos ? std::string_view{}
                                 : std::string_view(type).substr(first + 1, second - first - 1);
  // A missing second dot is tested first, since adding 1 to npos would wrap to 0. A first dot
  // below 2 means that no name follows the underscore, and a second dot at the very end leaves no
  // domain.
  if (second == std::string::npos || !type.starts_with('_') || first < 2 ||
      (protocol != "_tcp" && protocol != "_udp") || second + 1 >= type.size()) {
    return std::unexpected(fmt::format("not an mDNS service type: \"{}\"", record.service_type));
  }
  service.type = type.substr(0, second);
  service.domain = type.substr(second + 1);

  if (record.instance_name.empty() || record.instance_name.size() > 63) {
    return std::unexpected(
        fmt::format("not an mDNS instance name (1 to 63 bytes): \"{}\"", record.instance_name));
  }
  service.host = without_final_dot(record.host_name);
  // Needs a dot after the first label, as in "Studio-PC.local"; only that first label is checked
  // for length.
  const auto dot = service.host.find('.');
  if (dot == std::string::npos || !is_label(std::string_view(service.host).substr(0, dot))) {
    return std::unexpected(fmt::format("not an mDNS host name: \"{}\"", record.host_name));
  }

  std::string_view rest = record.addresses;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    // With an error code, bad text is reported instead of thrown.
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(item, error);
    if (error) return std::unexpected(fmt::format("not an IP address: \"{}\"", item));
    service.addresses.push_back(address);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    if (rest.empty()) return std::unexpected(std::string("not an IP address: \"\""));
  }
  return service;
}

std::expected<void, std::string> MdnsAnnouncer::announce(const AnnouncedService& service) {
  auto announced = worker_->call(
      [published = published_, service](const AvahiPoll*) -> std::expected<void, std::string> {
        if (!published->publisher)
          return std::unexpected(std::string("the mDNS responder has shut down"));
        return published->publisher->publish(service);
      });
  if (!announced) return std::unexpected(std::move(announced.error()));
  return *announced;
}

void MdnsAnnouncer::withdraw(std::string full_name) {
  worker_->post([published = published_, full_name = std::move(full_name)](const AvahiPoll*) {
    if (published->publisher) published->publisher->withdraw(full_name);
  });
}

void MdnsAnnouncer::shutdown() {
  // The reset is queued ahead of the stop so that the publisher is destroyed on the worker it runs
  // on.
  worker_->post([published = published_](const AvahiPoll*) { published->publisher.reset(); });
  worker_->stop();
}

}  // namespace sonvex_core::discovery
