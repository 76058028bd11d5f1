#pragma once
// The usbmux daemon's messages: a 16-byte header of little-endian 32-bit words
// (length, version, message type, tag) followed by an XML property list.
// Requests are built here and replies decoded here, over byte buffers only;
// the socket work lives elsewhere.
//
// Thread: any; every function is pure.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace sonvex_core::platform::usbmux {

enum class ErrorKind {
  InvalidData,  // the daemon's reply does not fit its protocol, or a request cannot be built
  Io,           // a socket operation failed (time-outs included)
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string message;
  std::error_code code{};  // set for Io

  [[nodiscard]] static Error invalid_data(std::string message) {
    return {ErrorKind::InvalidData, std::move(message)};
  }
  [[nodiscard]] static Error io(std::error_code code) {
    return {ErrorKind::Io, code.message(), code};
  }

  bool operator==(const Error&) const = default;
};

// The daemon's identifier of an attached phone.
using DeviceNumber = std::uint64_t;

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMaxReplyLength = 1'048'576;  // header included
inline constexpr std::uint32_t kPlistMessageType = 8;

struct Header {
  std::uint32_t length = 0;  // header included
  std::uint32_t version = 1;
  std::uint32_t message_type = kPlistMessageType;
  std::uint32_t tag = 1;
  bool operator==(const Header&) const = default;
};

[[nodiscard]] std::array<std::byte, kHeaderBytes> encode_header(const Header& header);
[[nodiscard]] Header decode_header(std::span<const std::byte, kHeaderBytes> bytes);

// The number of body bytes a reply header announces, so that a bad length is
// refused before anything is allocated or read. Errors: "bad usbmuxd reply
// length {}", "unexpected usbmuxd message type {}".
[[nodiscard]] std::expected<std::size_t, Error> reply_body_length(const Header& header);

// An integer entry a request adds after the fixed ones.
struct Entry {
  std::string key;
  std::uint64_t value = 0;
};

// The whole request message: header and an XML property list whose dictionary
// holds "MessageType", "ProgName", "ClientVersionString", "kLibUSBMuxVersion",
// then the extra entries in their order. Error: "request too large".
[[nodiscard]] std::expected<std::vector<std::byte>, Error> encode_request(
    std::string_view message_type, std::span<const Entry> extra = {});

// The extra entries of a "Connect" request; the port goes in network byte
// order read as a little-endian number (8554 is sent as 27169).
[[nodiscard]] std::vector<Entry> connect_entries(DeviceNumber device, std::uint16_t port);

// The USB-attached devices of a "ListDevices" reply body, in the daemon's
// order, each once. Entries that are not a dictionary with a "Properties" dictionary whose
// "ConnectionType" is "USB" and whose "DeviceID" is an unsigned integer are
// skipped (phones paired over the network among them). Errors: "usbmuxd reply
// is not a dictionary", "usbmuxd reply has no DeviceList", or the reader's.
[[nodiscard]] std::expected<std::vector<DeviceNumber>, Error> decode_device_list(
    std::span<const std::byte> body);

enum class ConnectOutcome {
  Connected,  // the socket is now a tunnel to the phone's port
  Refused,    // nothing listens on the phone's port yet
};

// A "Connect" reply body: "Number" 0 connects, 3 is refused. Errors:
// "usbmuxd Connect failed: Some(n)" for any other unsigned number, "usbmuxd
// Connect failed: None" when it is missing, negative or not an integer, and
// the texts of decode_device_list for a body that is no dictionary.
[[nodiscard]] std::expected<ConnectOutcome, Error> decode_connect_reply(
    std::span<const std::byte> body);

}  // namespace sonvex_core::platform::usbmux

template <>
struct fmt::formatter<sonvex_core::platform::usbmux::Error> : fmt::formatter<std::string_view> {
  auto format(const sonvex_core::platform::usbmux::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
