#pragma once
// The fixed texts that open a TCP connection: the phone sends kGreeting, the PC
// compares all 12 bytes and answers kGreetingReply. Nothing surrounds them (no
// length, no terminator); control frames follow directly. The companion phone
// application sends and expects exactly these bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonvex_protocol {

inline constexpr std::size_t kHandshakeSize = 12;
using HandshakeBytes = std::array<std::uint8_t, kHandshakeSize>;

namespace detail {
consteval HandshakeBytes handshake_bytes(std::string_view text) {
  if (text.size() != kHandshakeSize) throw "a handshake text is 12 ASCII bytes";
  HandshakeBytes bytes{};
  for (std::size_t i = 0; i < kHandshakeSize; ++i) bytes[i] = std::uint8_t(text[i]);
  return bytes;
}
}  // namespace detail

// The product word followed by a check suffix.
inline constexpr HandshakeBytes kGreeting = detail::handshake_bytes("SonvexCheck1");
inline constexpr HandshakeBytes kGreetingReply = detail::handshake_bytes("SonvexCheck2");

}  // namespace sonvex_protocol
