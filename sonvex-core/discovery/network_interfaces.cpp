/*
 * Reads the system's address list once per call and turns it into filtered, ranked copies.
 * Overloads without an entry list enumerate and hand over to the ones that take it, so the rules
 * live in one place. The IPv6 ranking is the shared core: the interface query, the first-address
 * lookup and the wider IPv6 list all draw on it, with or without keywords. IPv4 has two separate
 * rules, a score for the query and a plain exclusion for the wider list.
 */
#include "sonvex-core/discovery/network_interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <tuple>

#include "sonvex-core/platform/utf8.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::discovery");
  return logger;
}

}  // namespace

std::string adapter_display_name(std::string_view in) { return platform::repair_utf8(in); }

namespace {

// Full Unicode lower-casing as far as ASCII keywords can see it: a non-ASCII
// character matches no keyword byte, before or after lower-casing, unless its
// lower case holds an ASCII letter. Only two do: KELVIN SIGN (k) and LATIN
// CAPITAL LETTER I WITH DOT ABOVE (i and a combining dot).
std::string lower_for_keywords(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      // The combining dot stays in the text and keeps a name with this letter from matching
      // "virtual".
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_excluded_ipv6(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  const unsigned first_group = (unsigned{bytes[0]} << 8) | bytes[1];
  // The mask 0xffc0 keeps the top ten bits: 0xfe80 to 0xfebf match, while 0xfec0 does not and
  // stays in the ranking. From 0xff00 up is multicast.
  return address.is_loopback() || address.is_unspecified() || first_group >= 0xff00 ||
         (first_group & 0xffc0) == 0xfe80 || address.is_v4_mapped();
}

}  // namespace

std::vector<AdapterAddress> enumerate_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log()->debug("getifaddrs failed: {}", std::strerror(errno));
    return {};
  }
  // Frees the list on every way out, including an exception while the vector grows.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<AdapterAddress> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives a null address for an interface that has none.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4{};
      // Copying into a typed structure avoids reading the generic sockaddr through a pointer of
      // another type.
      std::memcpy(&v4, entry->ifa_addr, sizeof v4);
      // The system stores the address in network byte order; address_v4 takes a host-order
      // integer.
      adapters.push_back(
          {adapter_display_name(entry->ifa_name), ip::address_v4(ntohl(v4.sin_addr.s_addr))});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ifa_addr, sizeof v6);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      // No scope id: the text carries no zone index.
      adapters.push_back({adapter_display_name(entry->ifa_name), ip::address_v6(bytes)});
    }
  }
  return adapters;
}

bool passes_keyword_filter(std::string_view name, std::span<const std::string_view> keywords) {
  // Only the name is lowered, so keywords must be lower-case already. "VETHERNET (DEFAULT SWITCH)"
  // becomes text that contains "veth" and is rejected. An empty keyword list lets each name pass.
  const std::string lowered = lower_for_keywords(name);
  return std::ranges::none_of(keywords, [&](std::string_view keyword) {
    return lowered.find(keyword) != std::string::npos;
  });
}

int address_score(std::string_view ipv4) {
  if (ipv4.starts_with("192.168.")) return 100;
  if (ipv4.starts_with("172.")) {
    const std::string_view rest = ipv4.substr(4);
    const std::string_view field = rest.substr(0, rest.find('.'));
    unsigned long long second = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), second);
    const bool whole = ec == std::errc{} && end == field.data() + field.size();
    return whole && second >= 16 && second <= 31 ? 80 : 0;
  }
  if (ipv4.starts_with("10.")) return 50;
  if (ipv4.starts_with("198.18.")) return -10;
  if (ipv4.starts_with("169.254.")) return -20;
  return 0;
}

int ipv6_score(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  const unsigned first_group = (unsigned{bytes[0]} << 8) | bytes[1];
  // 0xfd00 masked with 0xfe00 gives 0xfc00, so both halves of fc00::/7 score 100; 0x3ffe masked
  // with 0xe000 gives 0x2000 and scores 60.
  if ((first_group & 0xfe00) == 0xfc00) return 100;
  if ((first_group & 0xe000) == 0x2000) return 60;
  return 0;
}

std::vector<std::pair<ip::address_v6, std::string>> ranked_ipv6_addresses(
    std::span<const std::string_view> keywords, std::span<const AdapterAddress> adapters) {
  // Holds a pointer into the caller's entries, which must stay in place until the output is built.
  struct Ranked {
    int score;
    std::string text;
    const AdapterAddress* entry;
  };
  std::vector<Ranked> ranked;
  for (const auto& entry : adapters) {
    if (!entry.address.is_v6()) continue;
    const auto v6 = entry.address.to_v6();
    if (is_excluded_ipv6(v6)) continue;
    // The filter passes everything when there are no keywords; testing for that first saves
    // lowering the name.
    if (!keywords.empty() && !passes_keyword_filter(entry.name, keywords)) continue;
    ranked.push_back({ipv6_score(v6), v6.to_string(), &entry});
  }
  std::ranges::sort(ranked, [](const Ranked& a, const Ranked& b) {
    // The scores are swapped between the sides, so higher ones come first, while text and name
    // ascend.
    return std::tie(b.score, a.text, a.entry->name) < std::tie(a.score, b.text, b.entry->name);
  });
  std::vector<std::pair<ip::address_v6, std::string>> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.emplace_back(r.entry->address.to_v6(), r.entry->name);
  return out;
}

std::vector<NetworkInterface> query_network_interfaces(std::span<const AdapterAddress> adapters) {
  struct Ranked {
    int score;
    NetworkInterface item;
  };
  std::vector<Ranked> ranked;
  for (const auto& entry : adapters) {
    if (!entry.address.is_v4()) continue;
    const auto v4 = entry.address.to_v4();
    if (v4.to_bytes()[0] == 127) continue;
    if (!passes_keyword_filter(entry.name, VIRTUAL_ADAPTER_KEYWORDS)) continue;
    std::string text = v4.to_string();
    const int score = address_score(text);
    ranked.push_back({score, {std::move(text), entry.name}});
  }
  std::ranges::sort(ranked, [](const Ranked& a, const Ranked& b) {
    return std::tie(b.score, a.item.ip, a.item.interface_name) <
           std::tie(a.score, b.item.ip, b.item.interface_name);
  });
  std::vector<NetworkInterface> out;
  for (auto& r : ranked) out.push_back(std::move(r.item));
  for (auto& [address, name] : ranked_ipv6_addresses(VIRTUAL_ADAPTER_KEYWORDS, adapters)) {
    out.push_back({address.to_string(), std::move(name)});
  }
  if (!out.empty()) return out;
  log()->info(
      "query_network_interfaces: no bindable IPv4/IPv6 addresses found (virtual/VPN interfaces "
      "and link-local fe80:: IPv6 are excluded); falling back to 127.0.0.1");
  return {{"127.0.0.1", "Local"}};
}

std::vector<NetworkInterface> query_network_interfaces() {
  return query_network_interfaces(enumerate_adapters());
}

std::vector<std::pair<ip::address_v6, std::string>> ranked_ipv6_addresses(
    std::span<const std::string_view> keywords) {
  return ranked_ipv6_addresses(keywords, enumerate_adapters());
}

std::optional<std::string> first_ipv6_address(std::span<const std::string_view> keywords,
                                              std::span<const AdapterAddress> adapters) {
  auto ranked = ranked_ipv6_addresses(keywords, adapters);
  if (ranked.empty()) return std::nullopt;
  return ranked.front().first.to_string();
}

std::optional<std::string> first_ipv6_address(std::span<const std::string_view> keywords) {
  return first_ipv6_address(keywords, enumerate_adapters());
}

std::vector<ip::address_v4> local_ipv4_addresses(std::span<const AdapterAddress> adapters) {
  std::vector<ip::address_v4> out;
  for (const auto& entry : adapters) {
    if (!entry.address.is_v4()) continue;
    const auto v4 = entry.address.to_v4();
    const auto b = v4.to_bytes();
    // Both 198.18. and 198.19. are left out here, whereas address_score lowers only 198.18. and
    // the query drops neither.
    const bool excluded =
        b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 198 && (b[1] == 18 || b[1] == 19));
    if (!excluded) out.push_back(v4);
  }
  return out;
}

std::vector<ip::address_v4> local_ipv4_addresses() {
  return local_ipv4_addresses(enumerate_adapters());
}

std::vector<ip::address_v6> local_ipv6_addresses(std::span<const AdapterAddress> adapters) {
  std::vector<ip::address_v6> out;
  // An address carried by two adapters appears twice.
  for (const auto& entry : ranked_ipv6_addresses({}, adapters)) out.push_back(entry.first);
  return out;
}

std::vector<ip::address_v6> local_ipv6_addresses() {
  return local_ipv6_addresses(enumerate_adapters());
}

}  // namespace sonvex_core::discovery
