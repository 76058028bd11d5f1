#pragma once
// Header-only so that the test programs of several components can use it.
//
// A blocking phone for tests: a real TCP socket to 127.0.0.1 (or any loopback
// address) that can send the greeting, frames or raw bytes, and read what the PC
// sends with a deadline. Plus a UDP sender bound to a chosen loopback address, and a
// phone that streams a tone in real time from a thread of its own, keeping how late
// it sent (see sonvex-audio/engine/gap_testing.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/engine/gap_testing.hpp"
#include "sonvex-protocol/codec.hpp"
#include "sonvex-protocol/framing.hpp"
#include "sonvex-protocol/handshake.hpp"

namespace sonvex_core::transport::testing {

using namespace std::chrono_literals;
using sonvex_protocol::MessageWrapper;

class LoopbackPhone {
 public:
  // Connects (blocking) from `from`, another loopback address, when given; fails the
  // test when it cannot.
  explicit LoopbackPhone(std::uint16_t port, const char* host = "127.0.0.1",
                         const char* from = nullptr);
  ~LoopbackPhone();
  LoopbackPhone(LoopbackPhone&& other) noexcept;
  LoopbackPhone& operator=(LoopbackPhone&&) = delete;
  LoopbackPhone(const LoopbackPhone&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t local_port() const;
  // "address:port" of this end.
  [[nodiscard]] std::string local_text() const;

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

// A phone streaming a mono 48 kHz sine as 20 ms PCM16 packets over its TCP connection,
// one packet every 20 ms from the start, until stopped.
// Thread: its own sender thread; the owner calls the rest.
class TonePhone {
 public:
  static constexpr std::size_t kPacketFrames = 960;

  // Connects, greets and announces the stream (session id 1, "tcp"), then streams.
  TonePhone(std::uint16_t port, double tone_hz, float amplitude);
  ~TonePhone() { stop(); }
  TonePhone(const TonePhone&) = delete;
  TonePhone& operator=(const TonePhone&) = delete;

  [[nodiscard]] bool streaming() const { return thread_.joinable(); }
  [[nodiscard]] std::size_t sent() const { return sent_.load(); }
  // Ends the stream and closes the connection.
  void stop();
  // The packets that went out late against the schedule; read after stop().
  [[nodiscard]] const std::vector<sonvex_audio::engine::testing::LateSend>& late_sends() const {
    return schedule_.late_sends();
  }
  [[nodiscard]] double max_late_ms() const { return schedule_.max_late_ms(); }

 private:
  void run(double tone_hz, float amplitude);

  LoopbackPhone phone_;
  sonvex_audio::engine::testing::SendSchedule schedule_{std::chrono::milliseconds(20)};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that is free now, and whose next port is free for UDP too.
[[nodiscard]] std::uint16_t free_port_pair();

// A 20 ms Opus-shaped packet (any bytes; the transports do not decode) of a stream.
[[nodiscard]] MessageWrapper audio_frame(std::int32_t sequence, std::uint64_t session_id,
                                         std::size_t payload_bytes = 100);

// The encoded wrapper as a control frame, or as a UDP datagram.
[[nodiscard]] std::vector<std::uint8_t> control_frame_bytes(const MessageWrapper& message);
[[nodiscard]] std::vector<std::uint8_t> datagram_bytes(const MessageWrapper& message);

namespace detail {

using Clock = std::chrono::steady_clock;

inline sockaddr_in loopback(const char* host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  return addr;
}

inline std::vector<std::uint8_t> with_header(const sonvex_protocol::Magic& magic,
                                             const MessageWrapper& message) {
  const auto header =
      sonvex_protocol::framing_header(magic, static_cast<std::uint32_t>(message.encoded_len()));
  std::vector<std::uint8_t> out(header.begin(), header.end());
  message.encode_append(out);
  return out;
}

}  // namespace detail

inline LoopbackPhone::LoopbackPhone(std::uint16_t port, const char* host, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    auto local = detail::loopback(from, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "bind to " << from << ": " << std::strerror(errno);
    }
  }
  auto addr = detail::loopback(host, port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to " << host << ":" << port << ": " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

inline LoopbackPhone::~LoopbackPhone() { close(); }

inline LoopbackPhone::LoopbackPhone(LoopbackPhone&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

inline std::uint16_t LoopbackPhone::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

inline std::string LoopbackPhone::local_text() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

inline bool LoopbackPhone::send_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

inline bool LoopbackPhone::send_greeting() { return send_bytes(sonvex_protocol::kGreeting); }

inline bool LoopbackPhone::send_frame(const MessageWrapper& message) {
  return send_bytes(control_frame_bytes(message));
}

inline bool LoopbackPhone::handshake(std::optional<sonvex_protocol::ConnectMessage> connect) {
  if (!send_greeting()) return false;
  auto reply = read_exact(sonvex_protocol::kHandshakeSize);
  if (!reply ||
      !std::equal(reply->begin(), reply->end(), sonvex_protocol::kGreetingReply.begin())) {
    return false;
  }
  MessageWrapper first;
  first.connect = std::move(connect);
  return send_frame(first);
}

inline std::optional<std::vector<std::uint8_t>> LoopbackPhone::read_exact(
    std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  const auto deadline = detail::Clock::now() + timeout;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    const auto r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += std::size_t(r);
  }
  return out;
}

inline std::optional<MessageWrapper> LoopbackPhone::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  auto header = read_exact(8, timeout);
  if (!header) return std::nullopt;
  const std::uint32_t length = std::uint32_t((*header)[4]) << 24 |
                               std::uint32_t((*header)[5]) << 16 |
                               std::uint32_t((*header)[6]) << 8 | (*header)[7];
  EXPECT_TRUE(std::equal(sonvex_protocol::kFrameMagic.begin(), sonvex_protocol::kFrameMagic.end(),
                         header->begin()));
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
  auto payload = read_exact(length, std::max(left, std::chrono::milliseconds(1)));
  if (!payload) return std::nullopt;
  auto decoded = MessageWrapper::decode(*payload);
  EXPECT_TRUE(decoded) << "the PC sent an undecodable frame";
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

inline std::optional<MessageWrapper> LoopbackPhone::wait_for(
    const std::function<bool(const MessageWrapper&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = read_frame(left);
    if (!frame) return std::nullopt;
    if (pred(*frame)) return frame;
  }
}

inline bool LoopbackPhone::reads_end_of_stream(std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  std::uint8_t sink[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    const auto r = ::recv(fd_, sink, sizeof sink, 0);
    if (r <= 0) return true;
  }
}

inline void LoopbackPhone::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

inline LoopbackDatagrams::LoopbackDatagrams(std::uint16_t port, const char* source) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto local = detail::loopback(source, 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "bind UDP to " << source << ": " << std::strerror(errno);
  }
}

inline LoopbackDatagrams::~LoopbackDatagrams() {
  if (fd_ >= 0) ::close(fd_);
}

inline bool LoopbackDatagrams::send(std::span<const std::uint8_t> bytes) {
  auto to = detail::loopback("127.0.0.1", port_);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == ssize_t(bytes.size());
}

inline bool LoopbackDatagrams::send_audio(const MessageWrapper& message) {
  return send(datagram_bytes(message));
}

inline TonePhone::TonePhone(std::uint16_t port, double tone_hz, float amplitude) : phone_(port) {
  if (!phone_.handshake(sonvex_protocol::ConnectMessage{1, "android", "tcp"})) {
    ADD_FAILURE() << "the tone phone's handshake failed";
    return;
  }
  thread_ = std::thread([this, tone_hz, amplitude] { run(tone_hz, amplitude); });
}

inline void TonePhone::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  phone_.close();
}

inline void TonePhone::run(double tone_hz, float amplitude) {
  const double step = 2.0 * std::numbers::pi * tone_hz / 48000.0;
  for (std::size_t i = 0; !stop_; ++i) {
    MessageWrapper w;
    auto& p = w.audio_packet.emplace();
    p.sequence_number = static_cast<std::int32_t>(i);
    p.fec_sequence_number = -1;
    p.session_id = 1;
    p.timestamp = 1;
    auto& a = p.audio_packet.emplace();
    a.sample_rate = 48000;
    a.channel_count = 1;
    a.codec = 0;
    a.audio_format = 2;  // s16le
    a.buffer.resize(kPacketFrames * 2);
    for (std::size_t f = 0; f < kPacketFrames; ++f) {
      const double v = amplitude * std::sin(step * static_cast<double>(i * kPacketFrames + f));
      const auto s16 =
          static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
      a.buffer[2 * f] = static_cast<std::uint8_t>(s16 & 0xFF);
      a.buffer[2 * f + 1] = static_cast<std::uint8_t>(s16 >> 8);
    }
    bool sent = false;
    schedule_.send(i, [&] { sent = phone_.send_frame(w); });
    if (!sent) return;
    ++sent_;
  }
}

namespace detail {

// Whether a socket of the type binds the port on every address (so on loopback too).
inline bool binds_anywhere(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = loopback("0.0.0.0", port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace detail

// Below the kernel's ephemeral range (32768 up): a port the kernel handed out could be
// given to another test's outgoing connection between this check and the bind.
inline std::uint16_t free_port_pair() {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
    if (detail::binds_anywhere(SOCK_STREAM, port) &&
        detail::binds_anywhere(SOCK_DGRAM, static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

inline MessageWrapper audio_frame(std::int32_t sequence, std::uint64_t session_id,
                                  std::size_t payload_bytes) {
  MessageWrapper w;
  auto& p = w.audio_packet.emplace();
  p.sequence_number = sequence;
  p.fec_sequence_number = -1;
  p.session_id = session_id;
  p.timestamp = 1;
  auto& a = p.audio_packet.emplace();
  a.buffer.assign(payload_bytes, 0x5A);
  a.sample_rate = 48000;
  a.channel_count = 1;
  a.codec = 1;
  return w;
}

inline std::vector<std::uint8_t> control_frame_bytes(const MessageWrapper& message) {
  return detail::with_header(sonvex_protocol::kFrameMagic, message);
}

inline std::vector<std::uint8_t> datagram_bytes(const MessageWrapper& message) {
  return detail::with_header(sonvex_protocol::kDatagramMagic, message);
}

}  // namespace sonvex_core::transport::testing
