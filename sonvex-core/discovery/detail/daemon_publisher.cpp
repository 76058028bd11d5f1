// Publishing through the system's avahi-daemon, which owns the mDNS port and
// the host's own records wherever it runs: our services go into entry groups
// of its, over the system bus.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <dlfcn.h>

#include <map>

#include "sonvex-core/discovery/detail/mdns_publisher.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery::detail {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::discovery");
  return logger;
}

// libavahi-client and the embedded responder's libavahi-core both export
// avahi_entry_group_free (the core's is internal), and each calls its own
// through the dynamic symbol table, so one process cannot link both: whichever
// loads first serves the other's calls too. The client library is therefore
// loaded on its own, bound deep so its calls stay inside it, and used through
// this table. Without it installed there is no daemon path.
struct ClientLibrary {
  decltype(&avahi_client_new) client_new;
  decltype(&avahi_client_free) client_free;
  decltype(&avahi_client_get_state) client_get_state;
  decltype(&avahi_client_errno) client_errno;
  decltype(&avahi_client_get_host_name_fqdn) client_get_host_name_fqdn;
  decltype(&avahi_entry_group_new) group_new;
  decltype(&avahi_entry_group_free) group_free;
  decltype(&avahi_entry_group_commit) group_commit;
  decltype(&avahi_entry_group_reset) group_reset;
  decltype(&avahi_entry_group_is_empty) group_is_empty;
  decltype(&avahi_entry_group_add_service_strlst) group_add_service_strlst;
  decltype(&avahi_entry_group_add_address) group_add_address;

  static std::expected<const ClientLibrary*, std::string> get() {
    static const std::expected<const ClientLibrary*, std::string> loaded = load();
    return loaded;
  }

 private:
  static std::expected<const ClientLibrary*, std::string> load() {
    void* handle = ::dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!handle) return std::unexpected(std::string(::dlerror()));
    static ClientLibrary library;
    bool complete = true;
    const auto bind = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      complete = complete && function;
    };
    bind(library.client_new, "avahi_client_new");
    bind(library.client_free, "avahi_client_free");
    bind(library.client_get_state, "avahi_client_get_state");
    bind(library.client_errno, "avahi_client_errno");
    bind(library.client_get_host_name_fqdn, "avahi_client_get_host_name_fqdn");
    bind(library.group_new, "avahi_entry_group_new");
    bind(library.group_free, "avahi_entry_group_free");
    bind(library.group_commit, "avahi_entry_group_commit");
    bind(library.group_reset, "avahi_entry_group_reset");
    bind(library.group_is_empty, "avahi_entry_group_is_empty");
    bind(library.group_add_service_strlst, "avahi_entry_group_add_service_strlst");
    bind(library.group_add_address, "avahi_entry_group_add_address");
    if (!complete) return std::unexpected(std::string("libavahi-client lacks a function"));
    return &library;  // the library stays loaded for the process
  }
};

class DaemonPublisher final : public MdnsPublisher {
 public:
  explicit DaemonPublisher(const ClientLibrary* library) : lib_(library) {}
  ~DaemonPublisher() override {
    entries_.clear();  // each group's withdrawal reaches the daemon before the client goes
    if (client_) lib_->client_free(client_);
  }

  std::expected<void, std::string> connect(const AvahiPoll* poll) {
    int error = 0;
    client_ =
        lib_->client_new(poll, AvahiClientFlags{}, &DaemonPublisher::on_client_state, this, &error);
    if (!client_) return std::unexpected(std::string(avahi_strerror(error)));
    return {};
  }

  std::string_view kind() const override { return "avahi-daemon"; }

  std::expected<void, std::string> publish(const PublishedService& service) override {
    auto entry = std::make_unique<Entry>(Entry{this, service, nullptr, {}});
    entry->group = lib_->group_new(client_, &DaemonPublisher::on_group_state, entry.get());
    if (!entry->group)
      return std::unexpected(std::string(avahi_strerror(lib_->client_errno(client_))));
    if (lib_->client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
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
    DaemonPublisher* owner;
    PublishedService service;
    AvahiEntryGroup* group;
    CollisionCourse course;

    ~Entry() {
      if (group) owner->lib_->group_free(group);
    }
  };

  // The daemon answers for its own host name already; another host name gets the
  // service's address records.
  bool host_is_the_daemons(const std::string& host) const {
    const char* own = lib_->client_get_host_name_fqdn(client_);
    return own && avahi_domain_equal(own, host.c_str());
  }

  int commit(Entry& entry) {
    const auto& s = entry.service;
    int error = lib_->group_add_service_strlst(
        entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE,
        s.instance.c_str(), s.type.c_str(), s.domain.c_str(), s.host.c_str(), s.port, nullptr);
    if (error < 0) return error;
    if (entry.course.with_addresses(s) && !host_is_the_daemons(s.host)) {
      for (const auto& address : s.addresses) {
        AvahiAddress parsed;
        if (!avahi_address_parse(address.to_string().c_str(), AVAHI_PROTO_UNSPEC, &parsed)) {
          return AVAHI_ERR_INVALID_ADDRESS;
        }
        error = lib_->group_add_address(entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        AVAHI_PUBLISH_NO_REVERSE, s.host.c_str(), &parsed);
        if (error < 0) return error;
      }
    }
    return lib_->group_commit(entry.group);
  }

  static void on_client_state(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<DaemonPublisher*>(data);
    if (!self->client_) self->client_ = client;  // the first call comes from avahi_client_new
    if (state == AVAHI_CLIENT_S_RUNNING) {
      for (auto& [name, entry] : self->entries_) {
        if (self->lib_->group_is_empty(entry->group)) {
          if (const int error = self->commit(*entry); error < 0) {
            log()->warn("mDNS: cannot announce {}: {}", name, avahi_strerror(error));
          }
        }
      }
    } else if (state == AVAHI_CLIENT_FAILURE) {
      log()->warn("mDNS: lost avahi-daemon: {}", avahi_strerror(self->lib_->client_errno(client)));
    }
    // A collision of the daemon's own host name is the daemon's to settle: our
    // services keep their names.
  }

  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* entry = static_cast<Entry*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      const bool retry = entry->course.retry_after_collision(entry->service);
      entry->owner->lib_->group_reset(group);
      if (retry) {
        if (const int error = entry->owner->commit(*entry); error < 0) {
          log()->debug("mDNS: cannot announce {} again: {}", entry->service.full_name,
                       avahi_strerror(error));
        }
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log()->warn("mDNS: avahi-daemon could not announce {}", entry->service.full_name);
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      log()->debug("mDNS: {} established", entry->service.full_name);
    }
  }

  const ClientLibrary* lib_;
  AvahiClient* client_ = nullptr;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace

std::expected<std::unique_ptr<MdnsPublisher>, std::string> connect_daemon_publisher(
    const AvahiPoll* poll) {
  auto library = ClientLibrary::get();
  if (!library) return std::unexpected(std::move(library.error()));
  auto publisher = std::make_unique<DaemonPublisher>(*library);
  if (auto connected = publisher->connect(poll); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return publisher;
}

}  // namespace sonvex_core::discovery::detail
