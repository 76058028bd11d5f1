// The byte-level side of a phone connection: whole reads and writes, the frame
// reader, the control writer and the two periodic companions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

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
