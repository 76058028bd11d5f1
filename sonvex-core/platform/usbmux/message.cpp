/*
 * Turns requests into bytes and reply bytes into values, with libplist doing the XML. A request is
 * built as a dictionary, written as XML and prefixed with a header whose length covers both. For a
 * reply, the caller decodes the header, asks reply_body_length how much to read, then hands the
 * body to one of the two decoders. Both decoders go through parse_dictionary, which limits nesting
 * before libplist sees the text, and read integers through unsigned_value, which rejects
 * negatives.
 */
#include "sonvex-core/platform/usbmux/message.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace sonvex_core::platform::usbmux {
namespace {

// Frees a whole tree from its root. Nodes fetched out of a dictionary or array still belong to
// that tree, so they must not be wrapped in a PlistPtr or used after the root is gone.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For the text buffers libplist's writers allocate, which are released with free and not with
// delete.
struct MemFree {
  void operator()(char* p) const { std::free(p); }
};

constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kTag = 1;
// A length field is 32 bits wide and counts the header too.
constexpr std::size_t kMaxRequestBody = std::numeric_limits<std::uint32_t>::max() - kHeaderBytes;

// Shifting rather than copying memory gives little-endian output on any host: 0x01020304 becomes
// 04 03 02 01.
void put_u32(std::byte* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const std::byte* in) {
  std::uint32_t v = 0;
  // Each byte is widened to 32 unsigned bits first, so shifting the last one by 24 cannot run into
  // a sign bit.
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

// libplist 2.2 keeps integers as 64-bit words with no sign query; a value above
// INT64_MAX is either negative or a large unsigned one. The binary form keeps
// the difference: 8-byte integers are signed, 16-byte ones unsigned.
bool is_negative(plist_t node, std::uint64_t value) {
  // Ordinary values leave here, so only those above INT64_MAX pay for the binary write below.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  char* raw = nullptr;
  std::uint32_t size = 0;
  plist_to_bin(node, &raw, &size);
  std::unique_ptr<char, MemFree> bin(raw);
  constexpr std::uint32_t kFirstObject = 8;  // after "bplist00"
  // Without usable binary output the sign is unknown; answering true makes unsigned_value reject
  // the number.
  if (!bin || size <= kFirstObject) return true;
  // The first object's marker byte has 1 for an integer in its high half and the power of two of
  // its size in the low half, so 0x14 is a 16-byte integer (2^4) and 0x13 an 8-byte, signed one.
  return static_cast<unsigned char>(bin.get()[kFirstObject]) != 0x14;
}

// A null node is accepted and gives nullopt, so a missing key, a wrong type and a negative number
// all look the same to the decoders.
std::optional<std::uint64_t> unsigned_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (is_negative(node, value)) return std::nullopt;
  return value;
}

bool is_string(plist_t node, std::string_view want) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text != nullptr && std::string_view(text, length) == want;
}

// Returns null for a null or non-dictionary node, so lookups can be chained without checks in
// between: a string entry in the device list yields null Properties, then null ConnectionType, and
// is skipped.
plist_t dict_item(plist_t dict, const char* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

// libplist's reader and its free() recurse once per nesting level, so a deep
// body of the largest length overflows a small thread stack. Replies need four
// levels; this counts container tags (over-counting only refuses odd input).
bool nests_too_deeply(std::string_view xml) {
  constexpr int kMaxDepth = 32;
  int depth = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    const std::string_view tag = xml.substr(at + 1);
    const bool closing = tag.starts_with('/');
    const std::string_view name = closing ? tag.substr(1) : tag;
    const std::size_t length = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
    // The size test also keeps name[length] below in range when the text ends right after the tag
    // name.
    if (length == 0 || name.size() <= length) continue;
    const char after = name[length];
    // The name must end here, so a longer name such as arrayx is not counted. A slash is not in
    // the list either, which passes over <array/>.
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
    if (closing) {
      --depth;
    } else if (name.substr(0, name.find('>')).ends_with('/')) {
      continue;
    } else if (++depth > kMaxDepth) {
      return true;
    }
  }
  return false;
}

std::expected<PlistPtr, Error> parse_dictionary(std::span<const std::byte> body) {
  const std::string_view xml(reinterpret_cast<const char*>(body.data()), body.size());
  if (nests_too_deeply(xml)) {
    return std::unexpected(Error::invalid_data("usbmuxd reply nests too deeply"));
  }
  // XML only: the daemon writes XML, and the binary reader is not needed.
  plist_t root = nullptr;
  // An empty body leaves root null and so ends in the same error as unparsable text.
  if (!body.empty()) plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  PlistPtr owned(root);
  // libplist reports no reason for a failed parse.
  if (!owned) return std::unexpected(Error::invalid_data("usbmuxd reply is not a property list"));
  if (plist_get_node_type(root) != PLIST_DICT) {
    return std::unexpected(Error::invalid_data("usbmuxd reply is not a dictionary"));
  }
  return owned;
}

}  // namespace

std::array<std::byte, kHeaderBytes> encode_header(const Header& header) {
  std::array<std::byte, kHeaderBytes> out{};
  put_u32(out.data(), header.length);
  put_u32(out.data() + 4, header.version);
  put_u32(out.data() + 8, header.message_type);
  put_u32(out.data() + 12, header.tag);
  return out;
}

Header decode_header(std::span<const std::byte, kHeaderBytes> bytes) {
  return {get_u32(bytes.data()), get_u32(bytes.data() + 4), get_u32(bytes.data() + 8),
          get_u32(bytes.data() + 12)};
}

// The length is checked before the type, so a header wrong in both reports the length.
std::expected<std::size_t, Error> reply_body_length(const Header& header) {
  if (header.length < kHeaderBytes || header.length > kMaxReplyLength) {
    return std::unexpected(
        Error::invalid_data(fmt::format("bad usbmuxd reply length {}", header.length)));
  }
  if (header.message_type != kPlistMessageType) {
    return std::unexpected(Error::invalid_data(
        fmt::format("unexpected usbmuxd message type {}", header.message_type)));
  }
  // Cannot wrap, since the length is at least 16 here. A length of exactly 16 gives 0, and the
  // empty body is then refused by the decoders.
  return header.length - kHeaderBytes;
}

std::expected<std::vector<std::byte>, Error> encode_request(std::string_view message_type,
                                                            std::span<const Entry> extra) {
  PlistPtr dict(plist_new_dict());
  if (!dict) return std::unexpected(Error::invalid_data("property list writer failed"));
  // The dictionary takes ownership of each value set on it. The view is copied into a string
  // because libplist needs a terminating zero.
  plist_dict_set_item(dict.get(), "MessageType",
                      plist_new_string(std::string(message_type).c_str()));
  plist_dict_set_item(dict.get(), "ProgName", plist_new_string("Sonvex"));
  plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string("sonvex-usbmux"));
  plist_dict_set_item(dict.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  for (const Entry& e : extra)
    plist_dict_set_item(dict.get(), e.key.c_str(), plist_new_uint(e.value));

  char* raw = nullptr;
  std::uint32_t size = 0;
  plist_to_xml(dict.get(), &raw, &size);
  std::unique_ptr<char, MemFree> xml(raw);
  if (!xml) return std::unexpected(Error::invalid_data("property list writer failed"));
  // Must come before the casts below, which would otherwise cut header plus body down to 32 bits.
  if (std::size_t{size} >= kMaxRequestBody) {
    return std::unexpected(Error::invalid_data("request too large"));
  }

  std::vector<std::byte> message(kHeaderBytes + size);
  const auto header = encode_header({.length = static_cast<std::uint32_t>(kHeaderBytes + size),
                                     .version = kVersion,
                                     .message_type = kPlistMessageType,
                                     .tag = kTag});
  std::memcpy(message.data(), header.data(), kHeaderBytes);
  std::memcpy(message.data() + kHeaderBytes, xml.get(), size);
  return message;
}

std::vector<Entry> connect_entries(DeviceNumber device, std::uint16_t port) {
  // For 8554, which is 0x216a, the high byte moves down to 0x21 and the low byte up to 0x6a00,
  // giving 0x6a21 or 27169. The cast drops the bits shifted beyond 16.
  const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  return {{"DeviceID", device}, {"PortNumber", swapped}};
}

std::expected<std::vector<DeviceNumber>, Error> decode_device_list(
    std::span<const std::byte> body) {
  auto root = parse_dictionary(body);
  if (!root) return std::unexpected(std::move(root.error()));
  plist_t list = plist_dict_get_item(root->get(), "DeviceList");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) {
    return std::unexpected(Error::invalid_data("usbmuxd reply has no DeviceList"));
  }
  std::vector<DeviceNumber> devices;
  const std::uint32_t count = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t properties = dict_item(plist_array_get_item(list, i), "Properties");
    if (!is_string(dict_item(properties, "ConnectionType"), "USB")) continue;
    // This is the DeviceID inside Properties; one at the top level of the entry is not consulted.
    const auto id = unsigned_value(dict_item(properties, "DeviceID"));
    // A phone listed twice is still one phone (it must get one relay).
    if (id && std::find(devices.begin(), devices.end(), *id) == devices.end()) {
      devices.push_back(*id);
    }
  }
  return devices;
}

std::expected<ConnectOutcome, Error> decode_connect_reply(std::span<const std::byte> body) {
  auto root = parse_dictionary(body);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto number = unsigned_value(plist_dict_get_item(root->get(), "Number"));
  // An empty optional equals no number, so a missing or negative code cannot pass for 0 and falls
  // through to the error.
  if (number == 0) return ConnectOutcome::Connected;
  if (number == 3) return ConnectOutcome::Refused;
  // The code shows as an optional: Some(n), or None without an unsigned number.
  const std::string shown = number ? fmt::format("Some({})", *number) : std::string("None");
  return std::unexpected(Error::invalid_data(fmt::format("usbmuxd Connect failed: {}", shown)));
}

}  // namespace sonvex_core::platform::usbmux
