// The embedded responder: avahi-core in this process, for machines where no
// avahi-daemon answers. It publishes only the services given to it, so it
// neither claims the machine's host name nor answers for its addresses.
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <map>
#include <mutex>

#include "sonvex-core/discovery/detail/mdns_publisher.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-log/throttle.hpp"

namespace sonvex_core::discovery::detail {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::discovery");
  return logger;
}

// avahi-core logs to standard error unless told otherwise; its lines go to our
// log under their own target, so the console filter treats them as a library's.
// Its info lines (each interface joined and left) are our debug lines.
void route_avahi_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    avahi_set_log_function([](AvahiLogLevel level, const char* text) {
      static const auto logger = sonvex_log::get("avahi");
      // A descriptor of the responder's closed under it (by a native plugin, say)
      // makes it fail and say so in a tight loop: hundreds of thousands of lines.
      static sonvex_log::Throttle budget(20, std::chrono::seconds(1));
      const auto held = budget.pass();
      if (!held) return;
      const auto more = sonvex_log::held_back(*held);
      switch (level) {
        case AVAHI_LOG_ERROR:
          logger->error("{}{}", text, more);
          break;
        case AVAHI_LOG_WARN:
          logger->warn("{}{}", text, more);
          break;
        case AVAHI_LOG_NOTICE:
        case AVAHI_LOG_INFO:
          logger->info("{}{}", text, more);
          break;
        default:
          logger->debug("{}{}", text, more);
          break;
      }
    });
  });
}

class EmbeddedPublisher final : public MdnsPublisher {
 public:
  EmbeddedPublisher() = default;
  ~EmbeddedPublisher() override {
    // Freeing the groups withdraws their records with a goodbye.
    entries_.clear();
    if (server_) avahi_server_free(server_);
  }

  std::expected<void, std::string> start(const AvahiPoll* poll, const std::string& host_label) {
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    if (!host_label.empty()) {
      avahi_free(config.host_name);
      config.host_name = avahi_strdup(host_label.c_str());
    }
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    server_ = avahi_server_new(poll, &config, &EmbeddedPublisher::on_server_state, this, &error);
    avahi_server_config_free(&config);
    if (!server_) return std::unexpected(std::string(avahi_strerror(error)));
    return {};
  }

  std::string_view kind() const override { return "embedded responder"; }

  std::expected<void, std::string> publish(const PublishedService& service) override {
    auto entry = std::make_unique<Entry>(Entry{this, service, nullptr, {}});
    entry->group =
        avahi_s_entry_group_new(server_, &EmbeddedPublisher::on_group_state, entry.get());
    if (!entry->group)
      return std::unexpected(std::string(avahi_strerror(avahi_server_errno(server_))));
    if (running()) {
      if (const int error = commit(*entry); error < 0) {
        return std::unexpected(std::string(avahi_strerror(error)));
      }
    }
    entries_[service.full_name] = std::move(entry);
    return {};
  }

  void withdraw(std::string_view full_name) override { entries_.erase(std::string(full_name)); }

 private:
  struct Entry {
    EmbeddedPublisher* owner;
    PublishedService service;
    AvahiSEntryGroup* group;
    CollisionCourse course;

    ~Entry() {
      if (group) avahi_s_entry_group_free(group);
    }
  };

  bool running() const {
    return server_ && avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING;
  }

  int commit(Entry& entry) {
    const auto& s = entry.service;
    int error = avahi_server_add_service_strlst(
        server_, entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE,
        s.instance.c_str(), s.type.c_str(), s.domain.c_str(), s.host.c_str(), s.port, nullptr);
    if (error < 0) return error;
    if (entry.course.with_addresses(s)) {
      for (const auto& address : s.addresses) {
        AvahiAddress parsed;
        if (!avahi_address_parse(address.to_string().c_str(), AVAHI_PROTO_UNSPEC, &parsed)) {
          return AVAHI_ERR_INVALID_ADDRESS;
        }
        error = avahi_server_add_address(server_, entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         AVAHI_PUBLISH_NO_REVERSE, s.host.c_str(), &parsed);
        if (error < 0) return error;
      }
    }
    return avahi_s_entry_group_commit(entry.group);
  }

  static void on_server_state(AvahiServer* server, AvahiServerState state, void* data) {
    auto* self = static_cast<EmbeddedPublisher*>(data);
    if (!self->server_) self->server_ = server;  // the first call comes from avahi_server_new
    if (state == AVAHI_SERVER_RUNNING) {
      for (auto& [name, entry] : self->entries_) {
        if (avahi_s_entry_group_is_empty(entry->group)) {
          if (const int error = self->commit(*entry); error < 0) {
            log()->warn("mDNS: cannot announce {}: {}", name, avahi_strerror(error));
          }
        }
      }
    } else if (state == AVAHI_SERVER_COLLISION) {
      // Only our own services are published, so this is no host of ours: keep the name.
      log()->warn("mDNS: the embedded responder reports a host name collision; keeping the name");
    } else if (state == AVAHI_SERVER_FAILURE) {
      log()->warn("mDNS: the embedded responder failed: {}",
                  avahi_strerror(avahi_server_errno(server)));
    }
  }

  static void on_group_state(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                             void* data) {
    auto* entry = static_cast<Entry*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      const bool retry = entry->course.retry_after_collision(entry->service);
      avahi_s_entry_group_reset(group);
      if (retry) {
        if (const int error = entry->owner->commit(*entry); error < 0) {
          log()->debug("mDNS: cannot announce {} again: {}", entry->service.full_name,
                       avahi_strerror(error));
        }
      }
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      log()->debug("mDNS: {} established", entry->service.full_name);
    }
  }

  AvahiServer* server_ = nullptr;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace

std::expected<std::unique_ptr<MdnsPublisher>, std::string> start_embedded_publisher(
    const AvahiPoll* poll, const std::string& host_label) {
  route_avahi_log();
  auto publisher = std::make_unique<EmbeddedPublisher>();
  if (auto started = publisher->start(poll, host_label); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return publisher;
}

}  // namespace sonvex_core::discovery::detail
