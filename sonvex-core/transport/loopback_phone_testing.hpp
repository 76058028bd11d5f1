#pragma once
// A blocking phone for tests: a real TCP socket to 127.0.0.1 (or any loopback
// address) that can send the greeting, frames or raw bytes, and read what the PC
// sends with a deadline. Plus a UDP sender bound to a chosen loopback address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonvex-protocol/codec.hpp"

namespace sonvex_core::transport::testing {

using namespace std::chrono_literals;
using sonvex_protocol::MessageWrapper;

class LoopbackPhone {
 public:
  // Connects (blocking); fails the test when it cannot.
  explicit LoopbackPhone(std::uint16_t port, const char* host = "127.0.0.1");
  ~LoopbackPhone();
  LoopbackPhone(LoopbackPhone&& other) noexcept;
  LoopbackPhone& operator=(LoopbackPhone&&) = delete;
  LoopbackPhone(const LoopbackPhone&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t local_port() const;

  bool send_bytes(std::span<const std::uint8_t> bytes);
  bool send_greeting();
  bool send_frame(const MessageWrapper& message);
  // Greeting, reply, then a first frame with a ConnectMessage (or an empty one).
  bool handshake(std::optional<sonvex_protocol::ConnectMessage> connect);

  // Exactly n bytes, or none on end of stream, error or time-out.
  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n,
                                                      std::chrono::milliseconds timeout = 3s);
  std::optional<MessageWrapper> read_frame(std::chrono::milliseconds timeout = 3s);
  // The first frame that satisfies pred, skipping others (pings, statistics).
  std::optional<MessageWrapper> wait_for(const std::function<bool(const MessageWrapper&)>& pred,
                                         std::chrono::milliseconds timeout = 3s);
  // True when the PC has closed its sending side (or reset) within the time-out;
  // frames that arrive first are skipped.
  bool reads_end_of_stream(std::chrono::milliseconds timeout = 3s);

  void close();

 private:
  int fd_ = -1;
};

// A UDP socket bound to `source` (any 127.x.y.z works on loopback), sending to port.
class LoopbackDatagrams {
 public:
  LoopbackDatagrams(std::uint16_t port, const char* source = "127.0.0.1");
  ~LoopbackDatagrams();
  LoopbackDatagrams(const LoopbackDatagrams&) = delete;
  LoopbackDatagrams& operator=(const LoopbackDatagrams&) = delete;

  bool send(std::span<const std::uint8_t> bytes);
  // "SonU", the length, the encoded wrapper.
  bool send_audio(const MessageWrapper& message);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that is free now, and whose next port is free for UDP too.
[[nodiscard]] std::uint16_t free_port_pair();

// A 20 ms Opus-shaped packet (any bytes; the transports do not decode) of a stream.
[[nodiscard]] MessageWrapper audio_frame(std::int32_t sequence, std::uint64_t session_id,
                                         std::size_t payload_bytes = 100);

// The encoded wrapper as a control frame, or as a UDP datagram.
[[nodiscard]] std::vector<std::uint8_t> control_frame_bytes(const MessageWrapper& message);
[[nodiscard]] std::vector<std::uint8_t> datagram_bytes(const MessageWrapper& message);

}  // namespace sonvex_core::transport::testing
