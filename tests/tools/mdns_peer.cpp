// Another mDNS party on the test's own network namespaces, on the embedded
// avahi-core responder:
//
//   mdns-peer browse _sonvex._tcp   browses (publishing nothing) and prints, one per line:
//     new NAME | resolved NAME host=HOST port=PORT txt=N | addresses NAME A,B,... | removed NAME
//     and "settled NAME A,B,..." once the host's first answers are in
//   mdns-peer host Studio-PC        claims the host name with its interfaces' addresses and
//                                   prints "established HOST", or "collision" (never renames)
//
// Runs until SIGTERM or SIGINT. Browsing listens on IPv4 mDNS only, so each
// record is reported once.
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/rr.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

// Self-pipe between the signal handlers and main's poll loop: a handler writes one byte to [1],
// and the watch on [0] ends the loop.
int signal_pipe[2];

// Flushes after each line, because stdout into a pipe is block-buffered and a waiting reader would
// otherwise see nothing until the program exits.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Browse;

// One found service: its SRV/TXT, then the A and AAAA records of its host.
struct Found {
  Browse* browse = nullptr;
  std::string name;
  AvahiSServiceResolver* resolver = nullptr;
  std::string host;
  AvahiSRecordBrowser* a = nullptr;
  AvahiSRecordBrowser* aaaa = nullptr;
  std::set<std::string> addresses;
  int settled = 0;  // record browsers past their first answers

  // The null checks cover a service that goes away before it is resolved, when neither record
  // browser exists yet. Must run while the AvahiServer is still alive.
  ~Found() {
    if (resolver) avahi_s_service_resolver_free(resolver);
    if (a) avahi_s_record_browser_free(a);
    if (aaaa) avahi_s_record_browser_free(aaaa);
  }
  void print_addresses(const char* what = "addresses ") const {
    std::string list;
    for (const auto& address : addresses) list += (list.empty() ? "" : ",") + address;
    say(what + name + " " + list);
  }
};

struct Browse {
  AvahiServer* server = nullptr;
  // Held by pointer because avahi keeps each Found's raw address as callback data; it must not
  // move while its resolver or record browsers are open.
  std::map<std::string, std::unique_ptr<Found>> found;
};

void on_address(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                AvahiRecord* record, AvahiLookupResultFlags, void* data) {
  auto* found = static_cast<Found*>(data);
  // Each of the two record browsers reports this event when its first answers are in, so the
  // second report, A or AAAA, prints the settled line. The && keeps other events from being
  // counted.
  if (event == AVAHI_BROWSER_ALL_FOR_NOW && ++found->settled == 2) {
    found->print_addresses("settled ");
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  AvahiAddress address{};
  if (record->key->type == AVAHI_DNS_TYPE_A) {
    address.proto = AVAHI_PROTO_INET;
    address.data.ipv4 = record->data.a.address;
  } else {
    address.proto = AVAHI_PROTO_INET6;
    address.data.ipv6 = record->data.aaaa.address;
  }
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, &address);
  if (event == AVAHI_BROWSER_NEW) {
    found->addresses.insert(text);
  } else {
    found->addresses.erase(text);
  }
  found->print_addresses();
}

// The protocol argument picks the transport, not the record type: AAAA records too are asked for
// over IPv4. found is the callback data, so it must outlive the browser.
AvahiSRecordBrowser* browse_records(Found& found, uint16_t type) {
  AvahiKey* key = avahi_key_new(found.host.c_str(), AVAHI_DNS_CLASS_IN, type);
  auto* browser =
      avahi_s_record_browser_new(found.browse->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, key,
                                 AVAHI_LOOKUP_USE_MULTICAST, on_address, &found);
  avahi_key_unref(key);
  return browser;
}

void on_resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char*, const char*, const char* host, const AvahiAddress*,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
  auto* found = static_cast<Found*>(data);
  if (event != AVAHI_RESOLVER_FOUND) {
    say(std::string("unresolved ") + name);
    return;
  }
  int entries = 0;
  for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
    // A TXT record without entries still carries one empty string, which must not count: it gives
    // txt=0.
    if (avahi_string_list_get_size(t) > 0) ++entries;
  }
  say(std::string("resolved ") + name + " host=" + host + " port=" + std::to_string(port) +
      " txt=" + std::to_string(entries));
  // The resolver may report the same service again; only a changed host restarts the address
  // lookup. The old browsers go first, so that no answer for the former host lands in the cleared
  // set, and settled returns to 0 so that the new host gets its own settled line.
  if (found->host != host) {
    found->host = host;
    if (found->a) avahi_s_record_browser_free(found->a);
    if (found->aaaa) avahi_s_record_browser_free(found->aaaa);
    found->addresses.clear();
    found->settled = 0;
    found->a = browse_records(*found, AVAHI_DNS_TYPE_A);
    found->aaaa = browse_records(*found, AVAHI_DNS_TYPE_AAAA);
  }
}

void on_service(AvahiSServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                void* data) {
  auto* browse = static_cast<Browse*>(data);
  if (event == AVAHI_BROWSER_NEW) {
    say(std::string("new ") + name);
    auto found = std::make_unique<Found>();
    found->browse = browse;
    found->name = name;
    // NO_ADDRESS lets the resolver report without waiting for an address; on_resolved then starts
    // the address lookups itself.
    found->resolver = avahi_s_service_resolver_new(
        browse->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name, type, domain, AVAHI_PROTO_UNSPEC,
        AVAHI_LOOKUP_NO_ADDRESS, on_resolved, found.get());
    browse->found[name] = std::move(found);
  } else if (event == AVAHI_BROWSER_REMOVE) {
    say(std::string("removed ") + name);
    browse->found.erase(name);
  }
}

// Uses its server argument because avahi can call this from inside avahi_server_new, before main
// has the pointer. A collision is only printed; no other name is tried.
void on_host_state(AvahiServer* server, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_RUNNING)
    say(std::string("established ") + avahi_server_get_host_name_fqdn(server));
  if (state == AVAHI_SERVER_COLLISION) say("collision");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "browse" && std::string(argv[1]) != "host")) {
    std::fprintf(stderr, "usage: mdns-peer browse SERVICE_TYPE | mdns-peer host HOST_LABEL\n");
    return 2;
  }
  const bool browsing = std::string(argv[1]) == "browse";
  avahi_set_log_function([](AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN) std::fprintf(stderr, "avahi: %s\n", text);
  });

  AvahiSimplePoll* poll = avahi_simple_poll_new();
  const AvahiPoll* api = avahi_simple_poll_get(poll);
  // Non-blocking, so a handler cannot hang on a full pipe. The pipe must exist before the handlers
  // are installed, since until then signal_pipe holds descriptor 0 twice.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  std::signal(SIGTERM, [](int) { (void)!::write(signal_pipe[1], "x", 1); });
  std::signal(SIGINT, [](int) { (void)!::write(signal_pipe[1], "x", 1); });
  // A signal that arrives before the loop starts is not lost: its byte waits in the pipe.
  api->watch_new(
      api, signal_pipe[0], AVAHI_WATCH_IN,
      [](AvahiWatch*, int, AvahiWatchEvent, void* p) {
        avahi_simple_poll_quit(static_cast<AvahiSimplePoll*>(p));
      },
      poll);

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  if (browsing) {
    config.disable_publishing = 1;
    config.publish_addresses = 0;
    config.use_ipv6 = 0;
  } else {
    // The config owns its strings and releases them with avahi's allocator, hence avahi_free and
    // avahi_strdup.
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(argv[2]);
    config.publish_addresses = 1;
  }
  int error = 0;
  Browse browse;
  browse.server =
      avahi_server_new(api, &config, browsing ? nullptr : on_host_state, nullptr, &error);
  avahi_server_config_free(&config);
  if (!browse.server) {
    std::fprintf(stderr, "mdns-peer: %s\n", avahi_strerror(error));
    return 1;
  }
  AvahiSServiceBrowser* browser = nullptr;
  if (browsing) {
    browser = avahi_s_service_browser_new(browse.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, argv[2],
                                          "local", AvahiLookupFlags{}, on_service, &browse);
    if (!browser) {
      std::fprintf(stderr, "mdns-peer: %s\n", avahi_strerror(avahi_server_errno(browse.server)));
      return 1;
    }
    say("browsing");
  }
  avahi_simple_poll_loop(poll);
  // Innermost first: the resolvers and record browsers need a live server, and the server needs
  // the poll that its watches and timers sit in. Left to browse's destructor, found would be
  // emptied only after avahi_server_free.
  browse.found.clear();
  if (browser) avahi_s_service_browser_free(browser);
  avahi_server_free(browse.server);
  avahi_simple_poll_free(poll);
  return 0;
}
