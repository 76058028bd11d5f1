// The byte-level side of a phone connection: whole reads and writes, the frame
// reader, the control writer and the two periodic companions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "sonvex-core/runtime/interval.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/transport/detail/socket_io.hpp"
#include "sonvex-core/transport/detail/tcp_connection.hpp"
#include "sonvex-core/transport/frame.hpp"
#include "sonvex-core/transport/stream_report.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::tcp");
  return logger;
}

constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kPingPeriod = std::chrono::milliseconds(500);
constexpr auto kStatsPeriod = std::chrono::seconds(1);

}  // namespace

namespace detail {

asio::awaitable<std::expected<void, IoError>> read_exact(
    std::shared_ptr<asio::ip::tcp::socket> socket, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::expected<void, IoError>{};
  auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(buffer.data(), buffer.size()),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::unexpected(IoError::early_eof());
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> write_all(
    std::shared_ptr<asio::ip::tcp::socket> socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::os(ec));
  if (n != bytes.size()) {
    co_return std::unexpected(IoError::os(std::make_error_code(std::errc::io_error)));
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace detail

namespace tcp {

asio::awaitable<std::expected<sonvex_protocol::MessageWrapper, IoError>> read_frame(
    std::shared_ptr<asio::ip::tcp::socket> socket) {
  FrameHeader header{};
  if (auto got = co_await detail::read_exact(socket, header); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  auto length = check_frame_header(header);
  if (!length) co_return std::unexpected(std::move(length.error()));
  sonvex_protocol::Bytes payload(*length);
  if (auto got = co_await detail::read_exact(socket, payload); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  co_return decode_frame_payload(payload);
}

using Clock = std::chrono::steady_clock;

// Frames up to this size (most of them: 20 ms of 48 kHz stereo 16-bit PCM is 3840
// bytes) are decoded straight from the read-ahead buffer.
constexpr std::size_t kReadAheadBytes = 16 * 1024;

struct FrameReader::State {
  State(std::shared_ptr<asio::ip::tcp::socket> s, asio::any_io_executor strand,
        Clock::duration frame_limit)
      : socket(std::move(s)),
        timer(std::move(strand)),
        limit(frame_limit),
        buffer(kReadAheadBytes) {}

  std::shared_ptr<asio::ip::tcp::socket> socket;
  asio::steady_timer timer;
  const Clock::duration limit;
  asio::cancellation_signal cut;                          // bound to the read in progress
  Clock::time_point deadline = Clock::time_point::max();  // of the frame being read; max: none
  bool watching = false;                                  // a timer wait is pending
  bool expired = false;                                   // the deadline cut the frame being read
  std::vector<std::uint8_t> buffer;
  std::size_t begin = 0, end = 0;  // the bytes read ahead: buffer[begin, end)

  [[nodiscard]] std::size_t buffered() const { return end - begin; }
};

namespace {

// Sleeps until the deadline of the frame being read. It wakes about once per deadline
// while frames keep coming, sees the deadline moved on and sleeps again.
void watch(const std::shared_ptr<FrameReader::State>& s) {
  s->watching = true;
  s->timer.expires_at(s->deadline);
  s->timer.async_wait([s](boost::system::error_code ec) {
    s->watching = false;
    if (ec || s->deadline == Clock::time_point::max()) return;  // ended, or between frames
    if (Clock::now() < s->deadline) {
      watch(s);
      return;
    }
    s->expired = true;
    s->cut.emit(asio::cancellation_type::terminal);
  });
}

// The reads are bound to the reader's own slot; this passes a cancellation of the
// reading coroutine on to them. Asio clears the coroutine's slot each time one of its
// operations completes, so every read sets it again.
void forward_cancellation(const asio::cancellation_state& cancellation,
                          const std::shared_ptr<FrameReader::State>& s) {
  auto slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([s](asio::cancellation_type_t type) { s->cut.emit(type); });
}

IoError read_error(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? IoError::early_eof() : IoError::os(ec);
}

// At least one more byte into the read-ahead buffer.
asio::awaitable<std::expected<void, IoError>> read_ahead(std::shared_ptr<FrameReader::State> s) {
  if (s->begin > 0) {
    std::memmove(s->buffer.data(), s->buffer.data() + s->begin, s->buffered());
    s->end -= s->begin;
    s->begin = 0;
  }
  if (s->expired) co_return std::unexpected(read_error(asio::error::operation_aborted));
  forward_cancellation(co_await asio::this_coro::cancellation_state, s);
  auto [ec, n] = co_await s->socket->async_read_some(
      asio::buffer(s->buffer.data() + s->end, s->buffer.size() - s->end),
      asio::bind_cancellation_slot(s->cut.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(read_error(ec));
  s->end += n;
  co_return std::expected<void, IoError>{};
}

asio::awaitable<FrameReader::Frame> read_buffered_frame(std::shared_ptr<FrameReader::State> s) {
  while (s->buffered() < kFrameHeaderSize) {
    if (auto got = co_await read_ahead(s); !got) co_return std::unexpected(std::move(got.error()));
  }
  FrameHeader header{};
  std::copy_n(s->buffer.begin() + std::ptrdiff_t(s->begin), kFrameHeaderSize, header.begin());
  s->begin += kFrameHeaderSize;
  auto length = check_frame_header(header);
  if (!length) co_return std::unexpected(std::move(length.error()));

  if (*length <= s->buffer.size()) {
    while (s->buffered() < *length) {
      if (auto got = co_await read_ahead(s); !got) {
        co_return std::unexpected(std::move(got.error()));
      }
    }
    const std::span<const std::uint8_t> payload(s->buffer.data() + s->begin, *length);
    s->begin += *length;
    co_return decode_frame_payload(payload);
  }

  // Larger than the buffer: what was read ahead, then the rest straight into the payload.
  sonvex_protocol::Bytes payload(*length);
  const std::size_t ahead = s->buffered();
  std::copy_n(s->buffer.begin() + std::ptrdiff_t(s->begin), ahead, payload.begin());
  s->begin = s->end = 0;
  if (s->expired) co_return std::unexpected(read_error(asio::error::operation_aborted));
  forward_cancellation(co_await asio::this_coro::cancellation_state, s);
  auto [ec, n] = co_await asio::async_read(
      *s->socket, asio::buffer(payload.data() + ahead, payload.size() - ahead),
      asio::bind_cancellation_slot(s->cut.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(read_error(ec));
  co_return decode_frame_payload(payload);
}

// Marks the end of a frame's read, however it ends.
struct FrameReadEnd {
  FrameReader::State& s;
  ~FrameReadEnd() { s.deadline = Clock::time_point::max(); }
};

}  // namespace

FrameReader::FrameReader(std::shared_ptr<asio::ip::tcp::socket> socket,
                         asio::any_io_executor strand, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(std::move(socket), std::move(strand), limit)) {}

FrameReader::~FrameReader() {
  // Ends the timer's wait, which holds the state.
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
}

asio::awaitable<std::expected<FrameReader::Frame, runtime::TimedOut>> FrameReader::next() {
  auto s = state_;
  // With one limit for every frame, the deadline only ever moves on, so a pending wait
  // never sleeps past it.
  s->deadline = Clock::now() + s->limit;
  s->expired = false;
  if (!s->watching) watch(s);
  FrameReadEnd end{*s};
  auto frame = co_await read_buffered_frame(s);
  if (!frame && s->expired) co_return std::unexpected(runtime::TimedOut{});
  co_return frame;
}

namespace {

// Closes the channel and the socket's sending side when the writer ends, however.
struct WriterEnd {
  std::shared_ptr<asio::ip::tcp::socket> socket;
  std::shared_ptr<ControlReceiver> messages;
  ~WriterEnd() {
    messages->close();
    boost::system::error_code ignored;
    socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
};

}  // namespace

asio::awaitable<void> control_writer(std::shared_ptr<asio::ip::tcp::socket> socket,
                                     std::shared_ptr<ControlReceiver> messages) {
  WriterEnd end{socket, messages};
  for (;;) {
    auto message = co_await messages->receive();
    if (!message) co_return;
    auto frame = encode_frame(*message);
    if (!frame) {
      log()->warn("Outgoing control payload exceeds protocol limit");
      co_return;
    }
    auto written =
        co_await runtime::with_timeout(kWriteDeadline, detail::write_all(socket, *frame));
    if (!written) {
      log()->warn("Control frame write timed out");
      co_return;
    }
    if (!*written) {
      log()->warn("Write failed: {}", written->error());
      co_return;
    }
  }
}

asio::awaitable<void> ping_task(session::ControlSender control) {
  runtime::Interval ticks(co_await asio::this_coro::executor, kPingPeriod);
  for (;;) {
    co_await ticks.tick();
    sonvex_protocol::MessageWrapper ping;
    ping.ping.emplace().timestamp = static_cast<std::int64_t>(session::unix_now_ms());
    if (!co_await control.send(std::move(ping))) co_return;
  }
}

asio::awaitable<void> stats_task(std::shared_ptr<session::LiveAudioState> live,
                                 std::shared_ptr<session::ServerEventSink> events,
                                 session::ControlSender control, config::ConnectionMode mode,
                                 bool is_tcp_transport) {
  runtime::Interval ticks(co_await asio::this_coro::executor, kStatsPeriod);
  bool warned = false;
  for (;;) {
    co_await ticks.tick();
    auto report = build_stream_report(*live, mode);
    sonvex_protocol::MessageWrapper stats;
    stats.stats = report.to_phone;
    (void)control.try_send(std::move(stats));
    events->audio_metrics(report.to_front_end);
    if (udp_warning_due(*live, mode, is_tcp_transport, warned, session::unix_now_ms())) {
      events->udp_audio_warning();
      warned = true;
    }
  }
}

}  // namespace tcp
}  // namespace sonvex_core::transport
