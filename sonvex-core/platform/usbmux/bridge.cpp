#include "sonvex-core/platform/usbmux/bridge.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sonvex-core/platform/cloexec.hpp"
#include "sonvex-core/platform/usbmux/client.hpp"
#include "sonvex-core/platform/usbmux/stream.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::platform::usbmux {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::platform::usbmux");
  return logger;
}

constexpr std::size_t kCopyBufferBytes = 8192;

// A blocking call's answer, or the text of what escaped it: the call ran on the pool
// but did not come back normally.
template <class T>
using Blocking = std::expected<T, std::string>;

template <class F>
auto guarded(F fn) {
  return [fn = std::move(fn)]() mutable -> Blocking<std::invoke_result_t<F&>> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  };
}

// Relays go to strands of their own rather than onto the watch task's.
asio::any_io_executor relay_executor(const asio::any_io_executor& fallback) {
  if (auto* rt = runtime::Runtime::current()) return rt->executor();
  return fallback;
}

// The two ends of a relay, on the relay's strand. The first failure of either
// direction closes both, so the other direction ends too.
struct Link {
  DeviceStream phone;
  tcp::socket local;
  std::optional<std::error_code> failure;

  void fail(std::error_code ec) {
    if (!failure) failure = ec;
    boost::system::error_code ignored;
    phone.close(ignored);
    local.close(ignored);
  }
};

// Copies until from's end of stream, then ends to's sending side; an error of either
// socket fails the link.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
  std::array<std::byte, kCopyBufferBytes> buffer;
  for (;;) {
    auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    if (read_error) {
      link->fail(read_error);
      co_return;
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) {
      link->fail(write_error);
      co_return;
    }
  }
}

// Connects to the server's listener and copies both ways until both directions have
// reached their end of stream or one has failed. The error's text, if any.
asio::awaitable<std::optional<std::string>> connect_and_copy(std::shared_ptr<Link> link,
                                                             std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  if (auto opened = open_cloexec(link->local, server.protocol())) co_return opened.message();
  auto [connect_error] =
      co_await link->local.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return connect_error.message();
  // Small frames of live audio must not wait for the peer's acknowledgement.
  boost::system::error_code ignored;
  link->local.set_option(tcp::no_delay(true), ignored);
  co_await (pump(link, link->phone, link->local) && pump(link, link->local, link->phone));
  if (link->failure) co_return link->failure->message();
  co_return std::nullopt;
}

// Takes the number out of the set when the relay ends, by whatever road.
class Release {
 public:
  Release(std::shared_ptr<AttachedSet> attached, DeviceNumber device)
      : attached_(std::move(attached)), device_(device) {}
  ~Release() {
    attached_->with_lock([&](std::set<DeviceNumber>& set) { set.erase(device_); });
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::shared_ptr<AttachedSet> attached_;
  DeviceNumber device_;
};

// The bridge over a fresh tunnel: none when it ended normally or by the token.
asio::awaitable<std::optional<std::string>> bridge(DaemonSocket tunnel, std::uint16_t port,
                                                   runtime::CancellationToken token) {
  const auto ex = co_await asio::this_coro::executor;
  auto phone = connect_device(std::move(tunnel), ex);
  if (!phone) co_return phone.error().message;
  auto link = std::make_shared<Link>(Link{std::move(*phone), tcp::socket(ex), std::nullopt});
  auto ended = co_await runtime::unless_cancelled(token, connect_and_copy(link, port));
  // A stop closes the server's side of the connection too; whatever the copy saw
  // then is part of the stop, not a failure of the bridge.
  if (!ended || token.is_cancelled()) co_return std::nullopt;
  co_return *ended;
}

}  // namespace

asio::awaitable<void> relay_task(DeviceNumber device, std::uint16_t port,
                                 std::shared_ptr<AttachedSet> attached,
                                 runtime::CancellationToken token) {
  Release release(std::move(attached), device);
  auto connected = co_await runtime::unless_cancelled(
      token, runtime::run_blocking(guarded([device, port] { return connect(device, port); })));
  if (!connected) co_return;
  if (!*connected) {
    log()->debug("[USB] usbmux connect task failed: {}", connected->error());
    co_return;
  }
  auto& outcome = **connected;
  if (!outcome) {
    log()->debug("[USB] usbmux connect failed: {}", outcome.error());
    co_return;
  }
  if (!outcome->has_value()) co_return;  // the phone's app is not listening yet
  log()->info("[USB] iOS device {} connected over usbmux", device);
  auto failure = co_await bridge(std::move(**outcome), port, token);
  if (failure) log()->info("[USB] iOS device {} bridge ended: {}", device, *failure);
}

asio::awaitable<void> watch_task(runtime::CancellationToken token, std::uint16_t port,
                                 std::chrono::milliseconds poll_period) {
  auto attached = std::make_shared<AttachedSet>();
  const auto relays_on = relay_executor(co_await asio::this_coro::executor);
  runtime::TaskGroup relays;
  bool reported = false;  // whether this streak of failed listings was logged
  for (;;) {
    auto listed = co_await runtime::unless_cancelled(
        token, runtime::run_blocking(guarded([] { return list_devices(); })));
    if (!listed) break;
    if (*listed && !**listed) {
      if (!reported) {
        log()->info("[USB] usbmuxd unavailable, iOS over USB disabled until it starts: {}",
                    (**listed).error());
        reported = true;
      }
    } else if (*listed) {
      reported = false;
      for (const DeviceNumber device : ***listed) {
        const bool fresh = attached->with_lock(
            [&](std::set<DeviceNumber>& set) { return set.insert(device).second; });
        if (fresh) relays.spawn(relays_on, relay_task(device, port, attached, token));
      }
    }
    if (co_await runtime::cancelled_within(token, poll_period)) break;
  }
  // The relays share the token, so they are ending too.
  co_await relays.join_all();
}

}  // namespace sonvex_core::platform::usbmux
